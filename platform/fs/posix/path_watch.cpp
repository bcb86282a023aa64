// Watching what a path names (see fs.h), with inotify and the mount table.
//
// One inotify descriptor serves every watch of the process. Each directory
// on a watched path is watched for entries made, removed or renamed (only
// the entry named by the path's next component matters to that watch) and
// for its own removal or move. A thread asks with one epoll_wait on an
// epoll descriptor of its own, which holds the shared inotify descriptor
// and the thread's own descriptor of /proc/self/mountinfo: polling that
// file reports a change of the mounts once per descriptor, so a thread
// cannot miss one that another thread saw first. Events are read, and the
// watches they concern marked, under the watcher's lock by whichever thread
// finds them; a thread that finds none while another is reading waits for
// it, since the events it is owed may be in that reader's hands.
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/process/process.h"

namespace quenlor::platform::fs {
namespace {

using process::CurrentProcessId;
using process::ProcessId;

constexpr uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// Events about a watched directory itself, or the whole queue: every watch
// that uses it has changed.
constexpr uint32_t kWholeDirectory = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;

struct WatchState {
  std::atomic<bool> changed{false};
  ProcessId pid = 0;
  // The watcher's count of watches started when this one started (see
  // ThreadPoll::started_before).
  uint64_t serial = 0;
  // The directories watched for this path: descriptor and the name of the
  // entry under it that the path goes through.
  std::vector<std::pair<int, std::string>> entries;
};

// A watch that is asked of the process-wide watcher.
class InotifyPathWatch final : public PathWatch {
 public:
  explicit InotifyPathWatch(std::unique_ptr<WatchState> state) : state_(std::move(state)) {}
  ~InotifyPathWatch() override;
  bool Changed() const override;

 private:
  std::unique_ptr<WatchState> state_;
};

struct Watcher {
  std::mutex mutex;
  int inotify = -1;  // REQUIRES: mutex held to read events from it
  // Directory descriptor -> the watches that go through it, with the name
  // each goes through.
  std::unordered_map<int, std::vector<std::pair<std::string, WatchState*>>> users;
  std::atomic<uint64_t> started{0};
  // Set while a thread reads events (and marks their watches), under the
  // mutex.
  std::atomic<bool> reading{false};

  // REQUIRES: mutex held. Opens the descriptor on first use.
  bool ReadyLocked() {
    if (inotify < 0) inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return inotify >= 0;
  }

  // REQUIRES: mutex held.
  void MarkAllLocked() {
    for (auto& [wd, watches] : users) {
      for (auto& [name, state] : watches) state->changed.store(true, std::memory_order_release);
    }
  }

  // REQUIRES: mutex held. Drops the entries of `state`, and the kernel's
  // watch of a directory no watch uses any more.
  void ForgetLocked(WatchState& state) {
    for (const auto& [wd, name] : state.entries) {
      auto it = users.find(wd);
      if (it == users.end()) continue;
      auto& watches = it->second;
      for (auto w = watches.begin(); w != watches.end(); ++w) {
        if (w->second == &state) {
          watches.erase(w);
          break;
        }
      }
      if (watches.empty()) {
        (void)::inotify_rm_watch(inotify, wd);
        users.erase(it);
      }
    }
    state.entries.clear();
  }

  // Reads every queued event and marks the watches it concerns.
  void ReadEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    if (inotify < 0) return;
    reading.store(true, std::memory_order_seq_cst);
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(inotify, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        break;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          MarkAllLocked();
          continue;
        }
        auto it = users.find(event->wd);
        if (it == users.end()) continue;
        const bool whole = (event->mask & kWholeDirectory) != 0 || event->len == 0;
        const char* name = event->name;
        for (auto& [entry, state] : it->second) {
          if (whole || entry == name) state->changed.store(true, std::memory_order_release);
        }
      }
    }
    reading.store(false, std::memory_order_release);
  }
};

// The process's watcher. A child after fork() starts a new one: the
// inherited one's descriptor is the parent's (reading it would take the
// parent's events), its watches are the parent's, and its lock may have
// been held by a thread the child does not have.
Watcher* g_watcher = nullptr;

Watcher& TheWatcher() {
  static Watcher* first = g_watcher = new Watcher;  // never destroyed: watches may outlive static destruction
  (void)first;
  return *g_watcher;
}

void AfterForkChild() {
  Watcher* inherited = g_watcher;
  g_watcher = new Watcher;
  if (inherited->inotify >= 0) ::close(inherited->inotify);  // abandoned otherwise
}

// False when a fork could go unseen: then nothing is watched.
bool RegisterForkOnce() {
  static const bool registered = process::RegisterForkHandlers(nullptr, nullptr, AfterForkChild);
  return registered;
}

constexpr uint64_t kInotifyTag = 1;
constexpr uint64_t kMountsTag = 2;

// A thread's means of asking: an epoll descriptor holding the shared
// inotify descriptor and the thread's own descriptor of the mount table.
struct ThreadPoll {
  int epoll = -1;
  int mounts = -1;
  ProcessId pid = 0;
  // Watches started before this thread's mount descriptor was opened:
  // mount changes between their start and that moment reached no
  // descriptor of this thread, so those watches count as changed here.
  uint64_t started_before = 0;
  bool ok = false;

  ~ThreadPoll() { CloseAll(); }

  void CloseAll() {
    if (epoll >= 0) ::close(epoll);
    if (mounts >= 0) ::close(mounts);
    epoll = mounts = -1;
    ok = false;
  }

  // Ready for this process (again, in a child: the inherited descriptors
  // are shared with the parent, whose mount reports they would take).
  bool Ready(Watcher& watcher) {
    const ProcessId now = CurrentProcessId();
    if (pid == now) return ok;
    CloseAll();
    pid = now;
    int inotify = -1;
    {
      std::lock_guard<std::mutex> lock(watcher.mutex);
      if (watcher.ReadyLocked()) inotify = watcher.inotify;
    }
    if (inotify < 0) return false;
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    mounts = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (epoll < 0 || mounts < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kInotifyTag;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, inotify, &event) != 0) return false;
    event.events = EPOLLPRI;
    event.data.u64 = kMountsTag;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, mounts, &event) != 0) return false;
    started_before = watcher.started.load(std::memory_order_seq_cst);
    ok = true;
    return true;
  }
};

thread_local ThreadPoll t_poll;

InotifyPathWatch::~InotifyPathWatch() {
  // In a child the entries are the parent watcher's, abandoned with it.
  if (state_->pid != CurrentProcessId()) return;
  Watcher& watcher = TheWatcher();
  std::lock_guard<std::mutex> lock(watcher.mutex);
  watcher.ForgetLocked(*state_);
}

bool InotifyPathWatch::Changed() const {
  if (state_->changed.load(std::memory_order_acquire)) return true;
  if (state_->pid != CurrentProcessId()) return true;
  Watcher& watcher = TheWatcher();
  ThreadPoll& poll = t_poll;
  if (!poll.Ready(watcher) || state_->serial <= poll.started_before) return true;
  epoll_event events[2];
  const int n = ::epoll_wait(poll.epoll, events, 2, 0);
  if (n < 0) return true;  // cannot tell
  bool queued = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kMountsTag) {
      std::lock_guard<std::mutex> lock(watcher.mutex);
      watcher.MarkAllLocked();
    } else {
      queued = true;
    }
  }
  if (queued || watcher.reading.load(std::memory_order_seq_cst)) watcher.ReadEvents();
  return state_->changed.load(std::memory_order_acquire);
}

// The components of an absolute path, or none when it is not one or has a
// "." or ".." component.
bool SplitAbsolute(const std::string& path, std::vector<std::string>& parts) {
  if (path.empty() || path[0] != '/') return false;
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "." || part == "..") return false;
    if (!part.empty()) parts.push_back(std::move(part));
    at = end + 1;
  }
  return !parts.empty();
}

}  // namespace

std::unique_ptr<PathWatch> WatchPath(const std::string& path, const FileId& expected) {
  std::vector<std::string> parts;
  if (!SplitAbsolute(path, parts)) return nullptr;
  if (!RegisterForkOnce()) return nullptr;
  Watcher& watcher = TheWatcher();
  // This thread asks first, as a rule: its means of asking exist before the
  // watch starts, so that its first question needs no walk of the path.
  if (!t_poll.Ready(watcher)) return nullptr;
  auto state = std::make_unique<WatchState>();
  state->pid = CurrentProcessId();
  // Under the lock, so that no event about a directory watched here is read
  // before this watch is among its users.
  std::lock_guard<std::mutex> lock(watcher.mutex);
  if (!watcher.ReadyLocked()) return nullptr;
  std::string directory = "/";
  for (const std::string& part : parts) {
    const int wd = ::inotify_add_watch(watcher.inotify, directory.c_str(), kDirectoryEvents);
    if (wd < 0) {
      watcher.ForgetLocked(*state);
      return nullptr;
    }
    watcher.users[wd].emplace_back(part, state.get());
    state->entries.emplace_back(wd, part);
    if (directory.size() > 1) directory += '/';
    directory += part;
  }
  state->serial = watcher.started.fetch_add(1, std::memory_order_seq_cst) + 1;
  // Every directory is watched now: what the path names from here on is
  // told. It must name the expected file, itself and not through a link.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_dev) != expected.device || static_cast<uint64_t>(st.st_ino) != expected.file) {
    watcher.ForgetLocked(*state);
    return nullptr;
  }
  return std::make_unique<InotifyPathWatch>(std::move(state));
}

}  // namespace quenlor::platform::fs
