// The .reg text form of a hive: parsing both standard forms and writing the
// hive file form (the hive itself is in hive.cpp).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "platform/codepage/codepage.h"
#include "platform/coding/coding.h"
#include "platform/registry/reg_internal.h"
#include "platform/registry/registry.h"

namespace quenlor::platform {

namespace reg {

// Translates between .reg text and hive contents in both directions. ApplyRegText decodes the
// input to UTF-16, picks the text version from the signature, then passes each key line to
// ParseHeader and each value line to ParseValueLine and applies the result to the hive before
// reading on, so lines ahead of a malformed one have already taken effect. WriteRegText goes the
// other way: it finds the key, WriteKey walks the tree below it, and WriteValue picks for each
// value the form that the parser turns back into its type and data. The folding, path and limit
// helpers keep no state and also serve the narrow reader.
bool IsTextType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Maps one unit to exactly one unit, so folding never changes a name's length; NamesEqual depends
// on that when it compares sizes first.
char16_t FoldUnit(char16_t c) {
  if (c < 0x80) return AsciiLower(c);
  // U+00D7 is the multiplication sign in the middle of the capitals and has no lower case; the
  // letters around it sit 32 below theirs, as 0xC9 gives 0xE9.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
  // The lower case of U+0178 lies outside its own block, so it is handled before the parity rule
  // below could pair it with 0x179.
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    // These have no one-to-one partner next to them. Without the early return the parity rule
    // would turn 0x130 into 0x131 and 0x138 into 0x139, making different names equal.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // Capitals are even in most of this block (0x100 gives 0x101) but odd in these two runs (0x139
    // gives 0x13A), so the parity test flips here.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c & 1) ? static_cast<char16_t>(c + 1) : c;
    return (c & 1) ? c : static_cast<char16_t>(c + 1);
  }
  // 0x3A2 is an unassigned gap among the Greek capitals. Accented capitals below 0x391 are left as
  // they are.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<char16_t>(c + 32);
  if (c >= 0x410 && c <= 0x42F) return static_cast<char16_t>(c + 32);
  // This row of Cyrillic capitals is 80 away from its small letters, not 32: 0x401 gives 0x451.
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  if (c >= 0xFF21 && c <= 0xFF3A) return static_cast<char16_t>(c + 32);
  return c;
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal units skip the folding, so only differing ones cost two FoldUnit calls.
    if (a[i] != b[i] && FoldUnit(a[i]) != FoldUnit(b[i])) return false;
  }
  return true;
}

std::u16string Folded(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = FoldUnit(c);
  return out;
}

void CheckKeyName(std::u16string_view name) {
  if (name.empty()) throw RegFormatError("an empty key name in the path");
  // Length is counted in UTF-16 units, so a character stored as a surrogate pair counts twice.
  if (name.size() > kMaxKeyNameLength) {
    throw RegFormatError("a key name longer than " + std::to_string(kMaxKeyNameLength) +
                         " characters");
  }
}

void CheckValueName(std::u16string_view name) {
  if (name.size() > kMaxValueNameLength) {
    throw RegFormatError("a value name longer than " + std::to_string(kMaxValueNameLength) +
                         " characters");
  }
}

void CheckKeyDepth(size_t depth) {
  if (depth > kMaxKeyDepth) {
    throw RegFormatError("a key more than " + std::to_string(kMaxKeyDepth) + " levels deep");
  }
}

// HKEY_CLASSES_ROOT has no file of its own. Callers pair this with HivePrefix, which places its
// keys under Software\Classes in the other root's hive.
HKEY FileRoot(HKEY root) { return root == HKEY_CLASSES_ROOT ? HKEY_LOCAL_MACHINE : root; }

std::u16string JoinPath(std::u16string_view prefix, std::u16string_view path) {
  if (prefix.empty()) return std::u16string(path);
  if (path.empty()) return std::u16string(prefix);
  std::u16string out(prefix);
  out += u'\\';
  out += path;
  return out;
}

std::u16string UnitsFromBytes(const std::vector<uint8_t>& bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2 + 1);
  // Testing i + 1 rather than size - 1 avoids wrapping on an empty vector. Five bytes give two
  // units here and U+FFFD for the fifth.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(DecodeLe16(bytes.data() + i)));
  }
  if (bytes.size() % 2 != 0) units.push_back(0xFFFD);
  return units;
}

std::vector<uint8_t> BytesFromUnits(std::u16string_view units) {
  std::vector<uint8_t> bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) AppendLe16(bytes, u);
  return bytes;
}

namespace {

[[noreturn]] void Fail(const std::string& why) { throw RegFormatError(why); }

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

void SkipBlanks(std::u16string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

// The length test comes first, so a text shorter than the prefix is simply no match.
bool StartsWithIgnoringCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && NamesEqual(s.substr(0, prefix.size()), prefix);
}

// A quoted string at the front of `s` (which starts with '"'), with the
// escapes \\ and \"; any other backslash stands for itself.
std::u16string TakeQuoted(std::u16string_view& s) {
  std::u16string out;
  // Index 0 is the opening quote, which the caller has already seen.
  size_t i = 1;
  while (true) {
    if (i >= s.size()) Fail("a string without its closing quote");
    char16_t c = s[i];
    if (c == u'"') break;
    // Both characters of an escape are consumed together, so an escaped quote does not end the
    // string: "a\"b" yields a"b, while the backslash in "a\b" is kept.
    if (c == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
      out.push_back(s[i + 1]);
      i += 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  s.remove_prefix(i + 1);
  return out;
}

std::vector<uint8_t> ParseHexList(std::u16string_view s) {
  std::vector<uint8_t> bytes;
  SkipBlanks(s);
  // An empty list gives no bytes, and a trailing comma is accepted because the loop ends once
  // nothing follows it: "01,02," gives two bytes. An empty item between commas is an error.
  while (!s.empty()) {
    uint32_t value = 0;
    const int digits = TakeHexNumber(s, 2, value);
    if (digits < 0) Fail("a hex byte with more than two digits");
    if (digits == 0) Fail("a malformed hex list");
    bytes.push_back(static_cast<uint8_t>(value));
    SkipBlanks(s);
    if (s.empty()) break;
    if (s.front() != u',') Fail("a malformed hex list");
    s.remove_prefix(1);
    SkipBlanks(s);
  }
  return bytes;
}

// The value name before "=" ("@", the default value, has the empty name),
// leaving `s` at the data after it, which is not empty.
std::u16string TakeValueName(std::u16string_view& s) {
  std::u16string name;
  if (s.front() == u'@') {
    s.remove_prefix(1);
  } else if (s.front() == u'"') {
    name = TakeQuoted(s);
    CheckValueName(name);
  } else {
    Fail("neither a key, a value nor a comment");
  }
  SkipBlanks(s);
  if (s.empty() || s.front() != u'=') Fail("a value name without \"=\"");
  s.remove_prefix(1);
  SkipBlanks(s);
  // ParseValueLine looks at the first character of the data without a check of its own and relies
  // on this refusal.
  if (s.empty()) Fail("a value without data");
  return name;
}

// "text": a REG_SZ with its terminating NUL.
void ParseStringData(std::u16string_view s, RegValue& v) {
  std::u16string text = TakeQuoted(s);
  SkipBlanks(s);
  if (!s.empty()) Fail("text after the closing quote");
  // The quoted form leaves the terminator out, so it is added here: "ab" is stored as 61 00 62 00
  // 00 00.
  text.push_back(u'\0');
  v.type = REG_SZ;
  v.data = BytesFromUnits(text);
}

// What follows "dword:": up to 8 hex digits.
void ParseDwordData(std::u16string_view s, RegValue& v) {
  uint32_t number = 0;
  const int digits = TakeHexNumber(s, 8, number);
  if (digits < 0) Fail("a dword with more than 8 hex digits");
  SkipBlanks(s);
  if (digits == 0 || !s.empty()) Fail("a malformed dword");
  v.type = REG_DWORD;
  // The four bytes must exist before EncodeLe32 writes into them. Fewer than 8 digits are fine:
  // "dword:1" is stored as 01 00 00 00.
  v.data.assign(4, 0);
  EncodeLe32(v.data.data(), number);
}

// What follows "hex(": the type in hex, "):" and the bytes.
void ParseTypedHexData(std::u16string_view s, int version, const std::string& code_page, RegValue& v) {
  uint32_t type = 0;
  const int digits = TakeHexNumber(s, 8, type);
  if (digits < 0) Fail("a value type with more than 8 hex digits");
  // The size is tested before s[0] and s[1] are read; the same two characters are then skipped to
  // reach the byte list.
  if (digits == 0 || s.size() < 2 || s[0] != u')' || s[1] != u':') {
    Fail("a malformed hex(type): prefix");
  }
  v.type = type;
  v.data = ParseHexList(s.substr(2));
  // Version 5 bytes are already UTF-16LE and are kept. In version 4 the bytes 41,00 of a text
  // type, with an ASCII-compatible code page, become 41 00 00 00.
  if (version == 4 && IsTextType(type)) {
    // REGEDIT4 keeps text in the exporting machine's code page.
    std::string narrow(v.data.begin(), v.data.end());
    v.data = BytesFromUnits(FromCodePage(narrow, code_page));
  }
}

}  // namespace

Header ParseHeader(std::u16string_view line) {
  // The last bracket closes the line, so a key name may itself contain "]":
  // [HKEY_CURRENT_USER\a]b] names the key a]b.
  size_t close = line.rfind(u']');
  if (close == std::u16string_view::npos) Fail("a key line without its closing ]");
  for (char16_t c : line.substr(close + 1)) {
    if (!IsBlank(c)) Fail("text after the key name");
  }
  // The line starts with "[", as LogicalLines only calls such lines headers, so close is at least
  // 1 and the subtraction cannot wrap.
  std::u16string_view name = line.substr(1, close - 1);
  Header header;
  if (!name.empty() && name.front() == u'-') {
    header.remove = true;
    name.remove_prefix(1);
  }
  size_t slash = name.find(u'\\');
  // Without a backslash slash is npos, and substr then takes the whole name as the root.
  std::u16string_view root_name = name.substr(0, slash);
  std::string narrow_root;
  // A non-ASCII unit becomes "?", which occurs in no root name, so the lookup fails; the error
  // message still shows the original spelling.
  for (char16_t c : root_name) narrow_root.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  header.root = RootFromName(narrow_root);
  if (header.root == nullptr) Fail("an unknown root key \"" + Utf16ToUtf8(root_name) + "\"");
  std::u16string_view rest =
      slash == std::u16string_view::npos ? std::u16string_view() : name.substr(slash + 1);
  // Just one trailing backslash is forgiven. With two, an empty name remains at the end and
  // CheckKeyName refuses it.
  if (!rest.empty() && rest.back() == u'\\') rest.remove_suffix(1);
  // A header naming only a root has no names to check; entering the loop would report an empty key
  // name for it.
  if (!rest.empty()) {
    size_t start = 0, depth = 0;
    while (true) {
      size_t end = rest.find(u'\\', start);
      if (end == std::u16string_view::npos) end = rest.size();
      CheckKeyName(rest.substr(start, end - start));
      CheckKeyDepth(++depth);
      if (end == rest.size()) break;
      start = end + 1;
    }
  }
  header.path.assign(rest);
  return header;
}

ValueLine ParseValueLine(std::u16string_view line, int version, const std::string& code_page) {
  ValueLine result;
  std::u16string_view s = line;
  result.value.name = TakeValueName(s);
  RegValue& v = result.value;
  // For a deletion only the name and the remove flag are filled in; type and data keep their
  // defaults and ApplyRegText does not use them.
  if (s.front() == u'-') {
    s.remove_prefix(1);
    SkipBlanks(s);
    if (!s.empty()) Fail("text after \"-\"");
    result.remove = true;
  } else if (s.front() == u'"') {
    ParseStringData(s, v);
  } else if (StartsWithIgnoringCase(s, u"dword:")) {
    ParseDwordData(s.substr(6), v);
  } else if (StartsWithIgnoringCase(s, u"hex:")) {
    v.type = REG_BINARY;
    v.data = ParseHexList(s.substr(4));
  } else if (StartsWithIgnoringCase(s, u"hex(")) {
    ParseTypedHexData(s.substr(4), version, code_page, v);
  } else {
    Fail("unknown value data");
  }
  return result;
}

}  // namespace reg

// ---- .reg text ----------------------------------------------------------------

namespace {

constexpr std::u16string_view kVersion5Signature = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kVersion4Signature = u"REGEDIT4";

bool HasUtf16Mark(std::string_view bytes) {
  // The casts matter where char is signed: there a byte of 0xFF is negative and would not equal
  // 0xFF.
  return bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
         static_cast<uint8_t>(bytes[1]) == 0xFE;
}
bool HasUtf8Mark(std::string_view bytes) { return bytes.substr(0, 3) == "\xEF\xBB\xBF"; }

// The text of a .reg file as UTF-16. Lone surrogates of a UTF-16 file become
// U+FFFD here, so that every name in a hive is valid text.
std::u16string DecodeRegText(std::string_view bytes, const std::string& code_page) {
  // A byte order mark overrides code_page, which is used only for unmarked text.
  if (HasUtf16Mark(bytes)) {
    bytes.remove_prefix(2);
    if (bytes.size() % 2 != 0) throw RegFormatError("line 1: UTF-16 text of odd length");
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char16_t>(GetLe16(bytes, 2 * i));
    }
    for (size_t i = 0; i < text.size(); ++i) {
      char16_t c = text[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
          text[i + 1] <= 0xDFFF) {
        // Steps over the low half of a valid pair; otherwise the next round would take it for a
        // lone surrogate and replace it.
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        text[i] = 0xFFFD;
      }
    }
    return text;
  }
  if (HasUtf8Mark(bytes)) return Utf8ToUtf16(bytes.substr(3));
  return FromCodePage(bytes, code_page);
}

bool NeedsQuotedEscape(char16_t c) { return c == u'\\' || c == u'"'; }

void AppendQuoted(std::string& out, std::u16string_view text) {
  std::u16string escaped;
  escaped.reserve(text.size() + 2);
  for (char16_t c : text) {
    // Every backslash is doubled, even where TakeQuoted would accept a single one, so a text
    // ending in a backslash cannot swallow the closing quote.
    if (NeedsQuotedEscape(c)) escaped.push_back(u'\\');
    escaped.push_back(c);
  }
  out += '"';
  out += Utf16ToUtf8(escaped);
  out += '"';
}

// A REG_SZ written as "..." must read back as the same bytes: one
// terminating NUL at the end, no other NUL, no line feed.
bool QuotableString(const RegValue& v) {
  // At least two bytes means units is not empty when back() is read. Odd lengths are refused
  // because UnitsFromBytes would replace the last byte.
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  std::u16string units = reg::UnitsFromBytes(v.data);
  if (units.back() != u'\0') return false;
  for (size_t i = 0; i + 1 < units.size(); ++i) {
    char16_t c = units[i];
    // A line feed would split the value over two physical lines, and an inner NUL has no quoted
    // form; such strings are written as hex by WriteValue.
    if (c == u'\0' || c == u'\n') return false;
  }
  return true;
}

void AppendHex(std::string& out, std::string_view prefix, const std::vector<uint8_t>& bytes) {
  out += prefix;
  // Counts what already stands on the current line, name included. If out has no line feed, rfind
  // gives npos and the unsigned arithmetic still yields the full size.
  size_t column = out.size() - out.rfind('\n') - 1;
  for (size_t i = 0; i < bytes.size(); ++i) {
    AppendHexByte(out, bytes[i]);
    column += 2;
    if (i + 1 < bytes.size()) {
      out += ',';
      ++column;
      // Breaks come only after a comma with more bytes to follow, so the last line never ends in a
      // continuation mark. A continued line starts at column 2 and grows by 3, so it breaks after
      // 25 bytes, at 77. LogicalLines drops the backslash and the indent again.
      if (column > 76) {
        out += "\\\n  ";
        column = 2;
      }
    }
  }
}

void CheckWritableName(std::u16string_view name, const char* what) {
  for (char16_t c : name) {
    if (c == u'\n') {
      throw RegFormatError(std::string(what) + " holds a line break and cannot be written");
    }
  }
}

void WriteValue(std::string& out, const RegValue& v) {
  CheckWritableName(v.name, "a value name");
  if (v.name.empty()) {
    out += '@';
  } else {
    AppendQuoted(out, v.name);
  }
  out += '=';
  // The order of these tests decides the form: a REG_SZ that cannot be quoted falls through to
  // hex(1), and a REG_DWORD whose size is not 4 to hex(4), which keeps its odd size.
  if (QuotableString(v)) {
    std::u16string units = reg::UnitsFromBytes(v.data);
    // ParseStringData adds the terminator back on reading.
    units.pop_back();
    AppendQuoted(out, units);
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    char text[16];
    const uint32_t number = DecodeLe32(v.data.data());
    std::snprintf(text, sizeof text, "dword:%08x", number);
    out += text;
  } else if (v.type == REG_BINARY) {
    AppendHex(out, "hex:", v.data);
  } else {
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(v.type));
    // Text in hex form is written as UTF-8 bytes, matching the narrow reader, which parses value
    // lines with "UTF-8" as the code page. A REG_EXPAND_SZ holding U+00E9 and its NUL is written
    // as the bytes C3 A9 00.
    if (reg::IsTextType(v.type)) {
      std::string narrow = Utf16ToUtf8(reg::UnitsFromBytes(v.data));
      AppendHex(out, prefix, std::vector<uint8_t>(narrow.begin(), narrow.end()));
    } else {
      AppendHex(out, prefix, v.data);
    }
  }
  out += '\n';
}

void WriteSection(std::string& out, const RegKeyNode& node, std::u16string_view full_name) {
  out += "\n[";
  out += Utf16ToUtf8(full_name);
  out += "]\n";
  for (const RegValue& v : node.values()) WriteValue(out, v);
}

// Writes `top` and every key below it, parents before children, siblings in
// their order. Walks with a stack of its own so that depth costs no call
// stack.
void WriteKey(std::string& out, const RegKeyNode& top, std::u16string full_name, bool is_root) {
  CheckWritableName(full_name, "a key name");
  // A root without values needs no section, but any other key gets one even when empty, since the
  // section is what records that the key exists.
  if (!is_root || !top.values().empty()) WriteSection(out, top, full_name);
  struct Frame {
    const RegKeyNode* node;
    std::list<RegKeyNode>::const_iterator next;  // the next sub key to write
    // Lets all levels share one full_name string: it is cut back to this length before a sub key's
    // name is added.
    size_t name_length;                          // of the node's full name
  };
  std::vector<Frame> stack{{&top, top.subkeys().begin(), full_name.size()}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.node->subkeys().end()) {
      stack.pop_back();
      continue;
    }
    // Advances the iterator inside the stacked frame, so the walk resumes at the next sibling once
    // this sub key's frame is popped.
    const RegKeyNode& sub = *frame.next++;
    CheckWritableName(sub.name(), "a key name");
    // After K\A\B has been written, the frame of K\A cuts the name back to 3 units and the sibling
    // becomes K\A\C.
    full_name.resize(frame.name_length);
    full_name += u'\\';
    full_name += sub.name();
    WriteSection(out, sub, full_name);
    // Must come last: push_back may move the frames and leave the reference frame dangling.
    stack.push_back({&sub, sub.subkeys().begin(), full_name.size()});
  }
}

}  // namespace

size_t RegTextInvalidLine(std::string_view bytes, const std::string& code_page) {
  // UTF-16 text is not checked against a code page; 0 stands for no invalid line, as real lines
  // count from 1.
  if (HasUtf16Mark(bytes)) return 0;
  const bool utf8_mark = HasUtf8Mark(bytes);
  if (utf8_mark) bytes.remove_prefix(3);
  const size_t bad = FirstInvalidByte(bytes, utf8_mark ? std::string("UTF-8") : code_page);
  if (bad == std::string_view::npos) return 0;
  return 1 + static_cast<size_t>(
                 std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bad), '\n'));
}

void ApplyRegText(std::string_view bytes, const std::string& code_page,
                  const std::function<Hive&(HKEY root)>& hive_for_root) {
  // LogicalLines keeps only a view, so text has to stay alive and unchanged for the whole loop.
  std::u16string text = DecodeRegText(bytes, code_page);
  reg::LogicalLines<char16_t> lines(text);
  std::u16string_view line;
  if (!lines.NextRaw(line)) throw RegFormatError("line 1: empty text, not a registry file");
  int version;
  // The signature is compared exactly, case included, after NextRaw has trimmed blanks and the
  // carriage return.
  if (line == kVersion5Signature) {
    version = 5;
  } else if (line == kVersion4Signature) {
    version = 4;
  } else {
    throw RegFormatError("line 1: not a registry file (no REGEDIT4 or version 5 signature)");
  }

  Hive* hive = nullptr;  // the key that values go to, if any
  std::u16string key_path;
  reg::LineKind kind;
  size_t line_number = 0;
  try {
    while (lines.Next(kind, line, line_number)) {
      if (kind == reg::LineKind::kBlank || kind == reg::LineKind::kComment) continue;
      if (kind == reg::LineKind::kHeader) {
        reg::Header header = reg::ParseHeader(line);
        std::u16string path = reg::JoinPath(HivePrefix(header.root), header.path);
        Hive& target = hive_for_root(reg::FileRoot(header.root));
        if (header.remove) {
          // Tests the path from the header, not the joined one: for HKEY_CLASSES_ROOT the joined
          // path is Software\Classes and never empty.
          if (header.path.empty()) throw RegFormatError("a root key cannot be deleted");
          target.DeleteKey(path);
          // A deleted key takes no values, so a value line before the next key line is an error.
          hive = nullptr;
        } else {
          target.CreateKey(path);
          // The hive returned by hive_for_root is kept by address and must stay valid while the
          // values under this header are applied.
          hive = &target;
          key_path = std::move(path);
        }
        continue;
      }
      reg::ValueLine value = reg::ParseValueLine(line, version, code_page);
      if (hive == nullptr) throw RegFormatError("a value outside a key");
      if (value.remove) {
        hive->DeleteValue(key_path, value.value.name);
      } else {
        hive->SetValue(key_path, std::move(value.value));
      }
    }
  } catch (const RegFormatError& e) {
    // For a value continued over several lines this is the line it starts on. Errors thrown by the
    // hive calls get the number too.
    throw RegFormatError("line " + std::to_string(line_number) + ": " + e.what());
  }
}

std::string WriteRegText(const Hive& hive, HKEY root, std::u16string_view key_path) {
  std::string out = "REGEDIT4\n";
  const char* root_name = RootName(root);
  // An unknown root or a missing key is no error here: the result is the signature alone, which
  // parses as a text without changes.
  if (root_name == nullptr) return out;
  // Walk down to the key, collecting the names as they are spelled.
  std::u16string full_name = Utf8ToUtf16(root_name);
  // Starting at the prefix while full_name starts at the root's name lets keys stored under
  // Software\Classes be written under HKEY_CLASSES_ROOT.
  const RegKeyNode* node = hive.FindKey(HivePrefix(root));
  bool ok = node != nullptr;
  reg::ForEachName(key_path, [&](std::u16string_view name) {
    if (!ok) return false;
    node = node->FindSubkey(name);
    // Returning false stops ForEachName, and ok tells the code after the walk that the key was not
    // found.
    if (node == nullptr) return ok = false;
    full_name += u'\\';
    full_name += node->name();
    return true;
  });
  if (!ok || node == nullptr) return out;
  // Each name walked lengthens full_name, so an unchanged length means the root itself is written.
  // The root names are ASCII, which makes the unit and byte counts comparable.
  WriteKey(out, *node, full_name, full_name.size() == std::strlen(root_name));
  return out;
}

}  // namespace quenlor::platform
