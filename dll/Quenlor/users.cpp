#include "quenlor/users.hpp"

#include <sodium.h>

#include <memory>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "dll/Quenlor/accounts/accounts.h"
#include "dll/Quenlor/data/command.h"
#include "dll/Quenlor/data/connection_text.h"
#include "dll/Quenlor/encoding/scrambled_array.h"
#include "dll/Quenlor/locator/locator_file.h"
#include "dll/Quenlor/locator/lookup_observer.h"
#include "dll/Quenlor/users_impl.h"
#include "platform/coding/coding.h"
#include "platform/codepage/codepage.h"
#include "platform/registry/registry.h"
#include "platform/secret/secret.h"
#include "platform/settings/settings.h"
#include "platform/sysdir/sysdir.h"

namespace quenlor {

namespace {

// Closes a registry key on every path out of GetRegValue.
class KeyCloser {
 public:
  explicit KeyCloser(platform::HKEY key) : key_(key) {}
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;
  // A key that fails to close leaves nothing for the lookup to undo.
  ~KeyCloser() { (void)platform::RegCloseKey(key_); }

 private:
  platform::HKEY key_;
};

// Starts the cryptographic library once per process, before the first
// password hash or random draw of any Users object (every hash and every
// scrambled array of the component goes through one); later calls only
// read the result. A program that starts it itself loses nothing.
bool CryptoStarted() {
  static const bool started = sodium_init() >= 0;
  return started;
}

}  // namespace

Users::Users() : Users(UsersOptions{}) {}

Users::Users(const UsersOptions& options) : impl_(std::make_unique<Impl>(options.machine_root)) {
  // Creation never fails: a failed lookup only leaves ConnString empty.
  // Without the cryptographic library nothing may be hashed, so the object
  // stays unconnected, as after a failed lookup.
  if (!CryptoStarted()) return;
  impl_->InitConnection();
}

// The connection text holds the database password: ConnString wipes itself.
Users::~Users() {
  // The thread's cache of the last parsed connection text is this object's
  // copy too.
  data::ForgetParsedConnection();
}

std::u16string Users::UnUserCode(std::u16string vChar) { return vChar; }

std::u16string Users::CharToDBCS(std::u16string vChar) { return vChar; }

void Users::CharToDBCSExt(std::u16string vChar, Int16ArrayRef vA) {
  encoding::CharToDBCSExt(vChar, vA);
}

std::u16string Users::Impl::DBCSExtToChar(Int16ArrayRef array) { return encoding::DBCSExtToChar(array); }

bool Users::Impl::GetRegValue(platform::HKEY root, const std::u16string& subKey,
                              const std::u16string& valueName, std::u16string& output) {
  const std::string& code_page = code_page_;

  platform::HKEY key = nullptr;
  const std::string narrow_sub_key = platform::ToCodePage(subKey, code_page);
  const platform::LONG opened =
      lookup_settings_ != nullptr
          ? platform::RegOpenKeyExA(*lookup_settings_, root, narrow_sub_key.c_str(), 0,
                                    platform::KEY_READ, &key)
          : platform::RegOpenKeyExA(root, narrow_sub_key.c_str(), 0, platform::KEY_READ, &key);
  observer_.RegistryKey(subKey, opened);
  if (opened != platform::ERROR_SUCCESS) {
    output.clear();
    return false;
  }
  KeyCloser closer(key);

  std::array<platform::BYTE, locator::kValueBuffer> buffer{};  // starts as NULs
  locator::RegistryValueStep step;
  step.size = locator::kValueBuffer;
  step.result = platform::RegQueryValueExA(key, platform::ToCodePage(valueName, code_page).c_str(), nullptr,
                                           &step.type, buffer.data(), &step.size);
  if (step.result != platform::ERROR_SUCCESS) {
    observer_.RegistryValue(valueName, step);
    output.clear();
    return false;
  }

  // The text ends at the first NUL; a value that filled the whole buffer
  // without one is not a usable text.
  const auto* bytes = reinterpret_cast<const char*>(buffer.data());
  const void* nul = std::memchr(bytes, '\0', buffer.size());
  if (nul == nullptr) {
    observer_.RegistryValue(valueName, step);
    output.clear();
    return false;
  }
  step.terminated = true;
  const std::u16string text = platform::FromCodePage(
      std::string_view(bytes, static_cast<size_t>(static_cast<const char*>(nul) - bytes)),
      code_page);

  if (step.type == platform::REG_SZ) {
    output = text;
    step.output = text;
  } else if (step.type == platform::REG_DWORD) {
    const uint32_t number = platform::DecodeLe32(buffer.data());
    output = platform::Utf8ToUtf16(std::to_string(number));
    step.output = output;
  }
  // Any other type counts as found and leaves the output as it was passed.
  observer_.RegistryValue(valueName, step);
  return true;
}

void Users::Impl::InitConnection() {
  try {
    // The lookup reads the object's own root; later operations follow the
    // connection settings it resolves from them.
    platform::ScopedMachineRoot root(machine_root_);
    const platform::Settings settings = platform::LoadSettings();
    // Every step of the lookup reads these settings; none loads them again.
    lookup_settings_ = &settings;
    struct Forget {
      const platform::Settings*& settings;
      ~Forget() { settings = nullptr; }
    } forget{lookup_settings_};
    code_page_ = settings.code_page;
    connection_settings_ =
        data::ConnectionSettings::From(settings, platform::MachineRootNamedByHost());
    observer_.Settings(settings);
    // Settings that may not steer the lookup (an untrusted root or settings
    // file, or one that cannot be read) locate no database.
    if (!settings.lookup_refused.empty()) return;

    char directory[locator::kSystemDirectoryBuffer] = {};
    const uint32_t length =
        platform::GetSystemDirectoryA(settings, directory, locator::kSystemDirectoryBuffer);
    if (length == 0 || length >= locator::kSystemDirectoryBuffer) {
      observer_.SystemDirectory(length, std::string());
      return;
    }
    const std::string system_directory = platform::Utf16ToUtf8(
        platform::FromCodePage(std::string_view(directory, length), settings.code_page));
    observer_.SystemDirectory(length, system_directory);
    const std::string path = locator::LocatorPath(system_directory);

    encoding::Record a{};
    encoding::Record b{};
    {
      locator::LocatorFile file;
      const platform::fs::Status opened = file.Open(path);
      if (!opened.ok()) {
        observer_.LocatorFile(path, opened, 0);
        return;
      }
      if (!file.ReadRecords(a, b)) {
        observer_.LocatorFile(path, opened, errno);
        return;
      }
      file.Close();
      observer_.LocatorFile(path, opened, 0);
    }

    const std::u16string subKey = DecodeRecord(1, a);
    const std::u16string valueName = DecodeRecord(2, b);

    std::u16string database_path;
    if (!GetRegValue(platform::HKEY_LOCAL_MACHINE, subKey, valueName, database_path)) return;

    // A password that others could read is refused; the component then
    // behaves as if no database had been located.
    if (settings.password_state == platform::Settings::PasswordState::kRefused) return;
    const platform::Secret16 password = platform::Utf8ToUtf16Secret(settings.DatabasePassword());
    ConnString = data::BuildJetConnectionText(database_path, password.view());
    observer_.ConnectionText(database_path, ConnString.view());
  } catch (...) {
    ConnString = platform::Secret16();
  }
}

std::u16string Users::Impl::DecodeRecord(int number, encoding::Record& record) {
  std::u16string text;
  try {
    text = DBCSExtToChar(Int16ArrayRef{1, 0, encoding::kRecordElements, record.data()});
  } catch (const Error& e) {
    observer_.Record(number, record, nullptr, &e);
    throw;
  }
  observer_.Record(number, record, &text, nullptr);
  return text;
}

// The password arguments are this object's own copies: each is wiped once
// the operation is done with it.
int32_t Users::CheckUser(std::u16string vName, std::u16string vPassword) {
  const int32_t result = impl_->UnderOwnSettings(kFailure, [&] {
    return accounts::CheckUser(*this, impl_->ConnString.view(), vName, vPassword);
  });
  platform::WipeString(vPassword);
  return result;
}

std::unique_ptr<Recordset> Users::GetUsers() {
  return impl_->UnderOwnSettings(std::unique_ptr<Recordset>(),
                                 [&] { return accounts::GetUsers(impl_->ConnString.view()); });
}

int32_t Users::DelUser(int32_t vID) {
  return impl_->UnderOwnSettings(kFailure,
                                 [&] { return accounts::DelUser(impl_->ConnString.view(), vID); });
}

int32_t Users::UpdateUser(int32_t vID, std::u16string vName, std::u16string vPassword,
                          int32_t vRight) {
  const int32_t result = impl_->UnderOwnSettings(kFailure, [&] {
    return accounts::UpdateUser(*this, impl_->ConnString.view(), vID, vName, vPassword, vRight);
  });
  platform::WipeString(vPassword);
  return result;
}

int32_t Users::AddUser(std::u16string vName, std::u16string vPassword, int32_t vRight) {
  const int32_t result = impl_->UnderOwnSettings(kFailure, [&] {
    return accounts::AddUser(*this, impl_->ConnString.view(), vName, vPassword, vRight);
  });
  platform::WipeString(vPassword);
  return result;
}

}  // namespace quenlor
