// What the settings backends share with the common part (settings.cpp);
// not for use outside platform/settings.
#ifndef QUENLOR_PLATFORM_SETTINGS_SETTINGS_BACKEND_H_
#define QUENLOR_PLATFORM_SETTINGS_SETTINGS_BACKEND_H_

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/settings/settings.h"

namespace quenlor::platform {

// The root the calling thread's ScopedMachineRoot names, or null.
const std::string* ScopedRoot();
// The path without the separators at its end (a lone "/" stays).
std::string StripTrailingSlashes(std::string path);
// `value` under `root`, unless it is an absolute path already.
std::string UnderRoot(const std::string& root, std::string_view value);

// What LoadSettings reports when the settings could not be read at all (out
// of memory is the only way there): the defaults, with a problem.
Settings UnreadSettings();

// The settings a backend read last, kept for every thread under a Key: what
// they were read from (the root, the stamps of the files read, whatever
// else decides them), equal to a later Key only while reading again would
// give the same settings.
template <class Key>
class SettingsCache {
 public:
  // LoadSettings through the cache: now() gives the Key of what would be
  // read now; the settings kept under an equal Key are returned, else
  // read(key, keep) reads them, may change `key` to what it read from, and
  // sets `keep` when they may be kept under it. When either throws (out of
  // memory), UnreadSettings().
  template <class Now, class Read>
  Settings Load(Now now_key, Read read) {
    try {
      Key now = now_key();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kept_ && kept_->first == now) return kept_->second;
      }
      bool keep = false;
      Settings settings = read(now, keep);
      if (keep) {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.emplace(std::move(now), settings);
      }
      return settings;
    } catch (...) {
      return UnreadSettings();
    }
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<Key, Settings>> kept_;
};

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_SETTINGS_SETTINGS_BACKEND_H_
