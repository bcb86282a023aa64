/*
 * Turns account rows into lines of JSON and back, and carries a whole account table through that
 * form. Export reads the rows first and appends one line for each after the header; import parses
 * the complete text before it calls the database writer. The two value converters mirror each
 * other type by type, so a change to one needs its counterpart in the other. Errors about a single
 * column carry no position of their own: the row parser catches them and puts the line number in
 * front.
 */
#include "tools/quenlor/account_export.h"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"

namespace quenlor::cli {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kFormat[] = "quenlor-accounts";
constexpr int kVersion = 1;
constexpr const char* kColumns[] = {"xID", "xName", "xStr1", "xRight", "xRight1", "xIsUsed"};

Json ExportValueOf(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return nullptr;
    case Value::Type::kInteger: return v.integer();
    // The JSON library writes a real of 1.0 as "1.0" and not "1", so ValueOf sees a float again
    // and the column keeps its type.
    case Value::Type::kReal: return v.real();
    case Value::Type::kText: return platform::Utf16ToUtf8(v.text());
    case Value::Type::kBlob: {
      std::string hex;
      for (uint8_t b : v.blob()) platform::AppendHexByte(hex, b);
      // Bytes need the object around them, since a bare string of digits would be read back as a
      // text.
      return Json{{"hex", hex}};
    }
  }
  return nullptr;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Value ValueOf(const Json& j, const char* column) {
  if (j.is_null()) return Value();
  if (j.is_number_integer()) return Value::Integer(j.get<int64_t>());
  if (j.is_number_float()) return Value::Real(j.get<double>());
  if (j.is_string()) {
    std::u16string text;
    if (!platform::FromCodePageStrict(j.get_ref<const std::string&>(), "UTF-8", text)) {
      throw std::runtime_error(std::string(column) + " is not valid UTF-8");
    }
    return Value::Text(std::move(text));
  }
  // Indexing a const Json requires that the key exists, so contains() has to come before j["hex"].
  // An object with a second key, like a boolean or an array, falls through to the error at the
  // end.
  if (j.is_object() && j.size() == 1 && j.contains("hex") && j["hex"].is_string()) {
    const std::string& hex = j["hex"].get_ref<const std::string&>();
    std::vector<uint8_t> bytes;
    if (hex.size() % 2 != 0) throw std::runtime_error(std::string(column) + ": an odd number of hex digits");
    for (size_t i = 0; i < hex.size(); i += 2) {
      // The even length checked above guarantees that hex[i + 1] exists. "4a" gives 4 and 10,
      // hence the byte 4 * 16 + 10 = 74.
      const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) throw std::runtime_error(std::string(column) + ": not hex digits");
      bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return Value::Blob(std::move(bytes));
  }
  throw std::runtime_error(std::string(column) + " is neither null, a number, a string nor {\"hex\": ...}");
}

}  // namespace

std::string ExportHeaderLine() {
  return Json{{"format", kFormat}, {"version", kVersion}}.dump() + "\n";
}

std::string ExportLine(const accounts::BulkAccount& row) {
  Json line;
  // The id is dereferenced without a test, so the caller must pass a row that has one; an absent
  // stored form is written as null instead.
  line["xID"] = *row.id;
  line["xName"] = ExportValueOf(row.name);
  line["xStr1"] = ExportValueOf(row.stored ? *row.stored : Value());
  line["xRight"] = ExportValueOf(row.right);
  line["xRight1"] = ExportValueOf(row.right_label);
  line["xIsUsed"] = ExportValueOf(row.is_used);
  // Without an indent dump() puts everything on one line and escapes line breaks inside strings,
  // so the '\n' added here is the only raw one, and the parser can split on it.
  return line.dump() + "\n";
}

bool IsAccountExport(std::string_view text) {
  const std::string_view first = text.substr(0, text.find('\n'));
  if (first.empty() || first.front() != '{') return false;
  // With exceptions turned off, a malformed line gives a discarded value, which is not an object,
  // so the answer is false.
  const Json header = Json::parse(first, nullptr, false);
  return header.is_object() && header.value("format", "") == kFormat;
}

std::vector<accounts::BulkAccount> ParseAccountExport(std::string_view text) {
  std::vector<accounts::BulkAccount> rows;
  size_t line_no = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // For a last line without a line end this goes one past the size, which still ends the loop. A
    // final '\n' adds no empty line, but an empty line in between is refused as not an object.
    at = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string where = "line " + std::to_string(line_no) + ": ";
    const Json j = Json::parse(line, nullptr, false);
    if (!j.is_object()) throw std::runtime_error(where + "not a JSON object");
    if (line_no == 1) {
      if (j.value("format", "") != kFormat || !j.contains("version") || j["version"] != kVersion) {
        throw std::runtime_error(where + "not a version " + std::to_string(kVersion) + " " + kFormat + " header");
      }
      continue;
    }
    // Six keys here, and each expected name found in the loop below, together rule out extra
    // columns.
    if (j.size() != std::size(kColumns)) throw std::runtime_error(where + "expected exactly the six UcAccount columns");
    accounts::BulkAccount a;
    try {
      for (const char* column : kColumns) {
        if (!j.contains(column)) throw std::runtime_error(std::string("no ") + column);
      }
      if (!j["xID"].is_number_integer()) throw std::runtime_error("xID is not an integer");
      a.id = j["xID"].get<int64_t>();
      a.name = ValueOf(j["xName"], "xName");
      a.stored = ValueOf(j["xStr1"], "xStr1");
      a.right = ValueOf(j["xRight"], "xRight");
      a.right_label = ValueOf(j["xRight1"], "xRight1");
      a.is_used = ValueOf(j["xIsUsed"], "xIsUsed");
    } catch (const std::exception& e) {
      throw std::runtime_error(where + e.what());
    }
    rows.push_back(std::move(a));
  }
  if (line_no == 0) throw std::runtime_error("the file is empty");
  return rows;
}

std::string ExportAccounts(std::u16string_view conn, size_t& count) {
  const std::vector<accounts::BulkAccount> rows = accounts::ReadAllAccounts(conn);
  std::string text = ExportHeaderLine();
  for (const accounts::BulkAccount& row : rows) text += ExportLine(row);
  count = rows.size();
  return text;
}

int64_t ImportAccounts(std::u16string_view conn, std::string_view text) {
  // Parsing comes first and throws on a bad line, so the writer is never called with part of a
  // file.
  const std::vector<accounts::BulkAccount> rows = ParseAccountExport(text);
  accounts::ParallelHasher hasher;  // hashes nothing: every row keeps its stored form
  return accounts::WriteAccounts(conn, rows, accounts::IdPolicy::kKeep, hasher, nullptr);
}

}  // namespace quenlor::cli
