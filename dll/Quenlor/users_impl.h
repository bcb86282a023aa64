// The state and the private routines of a Users object.
//
// A Users object owns one Users::Impl: `ConnString`, the connection text that
// creation found (empty when no database was located; set once, by
// InitConnection, and never changed afterwards; it holds the database
// password, so it is never shown), and the machine root the object was
// created for. The lookup routines `InitConnection` and `GetRegValue`, and
// `DBCSExtToChar`, are the component's private members; they live here so
// that the public header names none of the platform types they use.
//
// Internal: included by the component, the admin command and the tests
// only; clients see nothing of it. An Impl belongs to its object and, like
// it, to one thread at a time.
#ifndef QUENLOR_DLL_USERS_IMPL_H_
#define QUENLOR_DLL_USERS_IMPL_H_

#include <string>
#include <utility>

#include "dll/Quenlor/data/connection_settings.h"
#include "dll/Quenlor/locator/lookup_observer.h"
#include "platform/registry/registry.h"
#include "platform/secret/secret.h"
#include "platform/settings/settings.h"
#include "quenlor/int16_array.hpp"
#include "quenlor/users.hpp"

namespace quenlor {

// Hidden: libquenlor.so exports the public class only, not its insides.
class [[gnu::visibility("hidden")]] Users::Impl {
 public:
  // An implementation for `machine_root` (empty: the root in force) whose
  // lookup reports each step to `observer` (none: to nobody). The observer
  // must outlive InitConnection.
  explicit Impl(std::string machine_root, locator::LookupObserver* observer = nullptr)
      : machine_root_(std::move(machine_root)), observer_(observer != nullptr ? *observer : kSilent) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The implementation of an object.
  static Impl& Of(Users& users) { return *users.impl_; }
  static const Impl& Of(const Users& users) { return *users.impl_; }

  // Locates the database under the object's machine root and sets
  // ConnString; swallows every failure, leaving ConnString empty. The one
  // lookup routine: `quenlor doctor` runs it with an observer.
  void InitConnection();
  // Reads root\subKey\valueName as the lookup does, through the code page
  // of the settings InitConnection loaded (the default before it ran). True
  // with the value's
  // text in `output` (a REG_DWORD as its decimal text; another type leaves
  // `output` as passed); false, with `output` empty, when the key or the
  // value cannot be read or the value is not a terminated text of at most
  // 1024 bytes.
  bool GetRegValue(platform::HKEY root, const std::u16string& subKey, const std::u16string& valueName,
                   std::u16string& output);
  std::u16string DBCSExtToChar(Int16ArrayRef array);
  // DBCSExtToChar of locator record `number`, reported to the observer.
  std::u16string DecodeRecord(int number, encoding::Record& record);

  // Runs an account operation under the connection settings the object
  // resolved when it was made (the busy timeout, where a server deployment
  // reads, the server rules of its machine root), so that its statements
  // follow its own root's settings and read none again; returns `failure`
  // if the operation raises.
  template <class Result, class Operation>
  Result UnderOwnSettings(Result failure, Operation operation) const {
    try {
      data::ScopedConnectionSettings settings(connection_settings_);
      return operation();
    } catch (...) {
      return failure;
    }
  }

  const std::string& machine_root() const { return machine_root_; }

  platform::Secret16 ConnString;

 private:
  static inline locator::LookupObserver kSilent;

  const std::string machine_root_;  // empty: the root in force
  // The system code page of the settings the lookup loaded: the settings are
  // read once per lookup, and every registry call of it uses the same.
  std::string code_page_ = platform::Settings().code_page;
  // The settings themselves while InitConnection runs (null otherwise), so
  // that the registry steps read them instead of loading them again.
  const platform::Settings* lookup_settings_ = nullptr;
  // What the same settings decide for the object's statements.
  data::ConnectionSettings connection_settings_;
  locator::LookupObserver& observer_;
};

}  // namespace quenlor

#endif  // QUENLOR_DLL_USERS_IMPL_H_
