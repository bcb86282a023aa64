// What the database lookup meets at each of its steps.
//
// Users::Impl::InitConnection is the one lookup routine: settings, system
// directory, locator file, the two records, registry key and value, then the
// connection text. The component itself keeps every failure silent; a
// LookupObserver handed to the lookup is told what each step found, in the
// order the steps run, so that `quenlor doctor` can say where and why the
// lookup stops without walking it a second time. A step that fails is the
// last one reported (its call says how it failed); nothing is reported for
// an unexpected error (out of memory), which also ends the lookup.
//
// The calls run on the lookup's thread, inside creation; the arguments live
// only for the call. Some of them hold the database password (the settings,
// the connection text): an observer must never show them. Every call does
// nothing by default.
#ifndef QUENLOR_DLL_LOCATOR_LOOKUP_OBSERVER_H_
#define QUENLOR_DLL_LOCATOR_LOOKUP_OBSERVER_H_

#include <cstdint>
#include <string>

#include "dll/Quenlor/encoding/scrambled_array.h"
#include "platform/fs/fs.h"
#include "platform/registry/registry.h"
#include "platform/settings/settings.h"
#include "quenlor/error.hpp"

namespace quenlor::locator {

// The buffer offered to GetSystemDirectoryA; a directory that does not fit
// in it is a failed lookup.
inline constexpr uint32_t kSystemDirectoryBuffer = 255;
// The buffer a registry value is read into.
inline constexpr platform::DWORD kValueBuffer = 1024;

// RegQueryValueExA of the value the locator names, as GetRegValue met it.
struct RegistryValueStep {
  platform::LONG result = platform::ERROR_SUCCESS;
  platform::DWORD type = platform::REG_NONE;
  platform::DWORD size = 0;  // as the query returned it (the needed size on ERROR_MORE_DATA)
  bool terminated = false;   // a NUL was found within the buffer
  // What GetRegValue gives for it: the text of a REG_SZ, the decimal text of
  // a REG_DWORD, the empty text otherwise.
  std::u16string output;
};

class LookupObserver {
 public:
  virtual ~LookupObserver() = default;

  // The settings the lookup goes by (the password still in them). The
  // lookup ends here when settings.lookup_refused is set.
  virtual void Settings(const platform::Settings& /*settings*/) {}
  // What GetSystemDirectoryA gave: its length (0: none; kSystemDirectoryBuffer
  // or more: too long, and the lookup ends) and, when it fit, the directory
  // in UTF-8.
  virtual void SystemDirectory(uint32_t /*length*/, const std::string& /*directory*/) {}
  // The locator file at `path`: how opening it went and, when it opened, the
  // errno of a failed record read (0: both records were read).
  virtual void LocatorFile(const std::string& /*path*/, const platform::fs::Status& /*opened*/,
                           int /*read_error*/) {}
  // Record `number` (1: the sub key, 2: the value name) and its decoded text,
  // or the error its decoding raised (then the lookup ends).
  virtual void Record(int /*number*/, const encoding::Record& /*record*/, const std::u16string* /*text*/,
                      const Error* /*error*/) {}
  // RegOpenKeyExA of the sub key.
  virtual void RegistryKey(const std::u16string& /*sub_key*/, platform::LONG /*result*/) {}
  // RegQueryValueExA of the value name, and what came of it.
  virtual void RegistryValue(const std::u16string& /*value_name*/, const RegistryValueStep& /*step*/) {}
  // The connection text built from the database path (it holds the
  // password).
  virtual void ConnectionText(const std::u16string& /*database_path*/, std::u16string_view /*text*/) {}
};

}  // namespace quenlor::locator

#endif  // QUENLOR_DLL_LOCATOR_LOOKUP_OBSERVER_H_
