#include "dll/Quenlor/locator/locator_file.h"

#include "platform/coding/coding.h"

#include <utility>

namespace quenlor::locator {

namespace {

void DecodeRecordBytes(std::string_view bytes, encoding::Record& record) {
  record.fill(0);
  const size_t usable = bytes.size() < kRecordBytes ? bytes.size() : kRecordBytes;
  // Stops before an unpaired last byte: with 2047 usable bytes the last pair is 2044 and 2045, and
  // byte 2046 is left for the step below.
  for (size_t i = 0; i + 1 < usable; i += 2) {
    record[i / 2] = static_cast<int16_t>(static_cast<uint16_t>(platform::GetLe16(bytes, i)));
  }
  // An odd byte at the end of a short file fills the low half of its element.
  if (usable % 2 == 1) {
    // Going through uint8_t keeps the high half zero: byte 0x80 becomes 128, not -128.
    record[usable / 2] = static_cast<int16_t>(static_cast<uint8_t>(bytes[usable - 1]));
  }
}

void AppendRecordBytes(const encoding::Record& record, std::string& out) {
  for (int16_t element : record) platform::AppendLe16(out, static_cast<uint16_t>(element));
}

}  // namespace

std::string LocatorPath(std::string_view system_directory) {
  return platform::fs::JoinPath(system_directory, kLocatorFileName);
}

platform::fs::Status LocatorFile::Open(const std::string& path) {
  // Closing first means that a failed Open leaves the object closed, not still reading the
  // previous file.
  Close();
  platform::fs::OpenFile file;
  platform::fs::Status status = platform::fs::OpenRegular(path, platform::fs::Links::kRefuse, file);
  // Whoever may write the file could point the lookup at any database.
  if (status.ok()) status = platform::fs::CheckTrust(path, file.st);
  if (status.ok()) fd_ = std::move(file.fd);
  return status;
}

bool LocatorFile::ReadRecord(int number, encoding::Record& record) {
  record.fill(0);
  if (!fd_.valid() || number < 1 || number > 2) return false;
  std::string bytes(kRecordBytes, '\0');
  size_t got = 0;
  // Record 1 starts at byte 0, record 2 at byte 2048.
  const int64_t start = static_cast<int64_t>(number - 1) * static_cast<int64_t>(kRecordBytes);
  // A short file leaves the rest of the record zero.
  if (!platform::fs::ReadAt(fd_, "the locator file", start, bytes.data(), kRecordBytes, got).ok())
    return false;
  DecodeRecordBytes(std::string_view(bytes.data(), got), record);
  return true;
}

bool LocatorFile::ReadRecords(encoding::Record& sub_key, encoding::Record& value_name) {
  sub_key.fill(0);
  value_name.fill(0);
  if (!fd_.valid()) return false;
  std::string bytes(kLocatorBytes, '\0');
  size_t got = 0;
  if (!platform::fs::ReadAt(fd_, "the locator file", 0, bytes.data(), kLocatorBytes, got).ok())
    return false;
  ParseLocatorBytes(std::string_view(bytes.data(), got), sub_key, value_name);
  return true;
}

void LocatorFile::Close() { fd_.Close(); }

std::string LocatorBytes(const encoding::Record& sub_key, const encoding::Record& value_name) {
  std::string out;
  out.reserve(kLocatorBytes);
  AppendRecordBytes(sub_key, out);
  AppendRecordBytes(value_name, out);
  return out;
}

void ParseLocatorBytes(std::string_view bytes, encoding::Record& sub_key,
                       encoding::Record& value_name) {
  DecodeRecordBytes(bytes.substr(0, bytes.size() < kRecordBytes ? bytes.size() : kRecordBytes),
                    sub_key);
  // The size test is needed because substr throws when its start lies past the end. Of 3001 bytes,
  // 953 remain here: 476 whole elements and one odd byte.
  DecodeRecordBytes(bytes.size() > kRecordBytes ? bytes.substr(kRecordBytes) : std::string_view(),
                    value_name);
}

void WriteLocatorFile(const std::string& path, std::u16string_view sub_key,
                      std::u16string_view value_name) {
  // Both texts are encoded before the file is touched, so one that is too long raises while the
  // old file is still in place.
  const std::string bytes =
      LocatorBytes(encoding::EncodeRecord(sub_key), encoding::EncodeRecord(value_name));

  const platform::fs::Status written = platform::fs::ReplaceFile(path, bytes, 0644);
  if (!written.ok()) written.Raise();
}

}  // namespace quenlor::locator
