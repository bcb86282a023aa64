// Pieces of the registry shared by the .reg parser, the hive file code and
// the narrow calls (not installed, not for use outside platform/registry).
//
// - Name folding: key and value names compare with a simple one-to-one case
//   folding that covers ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic
//   and the full-width Latin letters.
// - LogicalLines: splits .reg text into lines (LF or CRLF), joins a value
//   line that ends in "\" with the lines that continue it, and tells each
//   line's kind. The same splitter runs over UTF-16 text (the full parser)
//   and over UTF-8 bytes (the narrow reader's scan), so both see the same
//   lines.
// - ParseHeader / ParseValueLine: one `[KEY]` or `"name"=data` line. They
//   raise RegFormatError without a line number; the caller adds it.
// All functions are pure and thread-safe; a LogicalLines belongs to one
// thread.
#ifndef QUENLOR_PLATFORM_REGISTRY_REG_INTERNAL_H_
#define QUENLOR_PLATFORM_REGISTRY_REG_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace quenlor::platform::reg {

inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;
// Levels of keys below a root.
inline constexpr size_t kMaxKeyDepth = 512;

// Raise RegFormatError for what the registry cannot hold: an empty key name
// or one longer than kMaxKeyNameLength, a value name longer than
// kMaxValueNameLength, a key deeper than kMaxKeyDepth.
void CheckKeyName(std::u16string_view name);
void CheckValueName(std::u16string_view name);
void CheckKeyDepth(size_t depth);

// The types whose data is text (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ).
bool IsTextType(DWORD type);

char16_t FoldUnit(char16_t c);
bool NamesEqual(std::u16string_view a, std::u16string_view b);
std::u16string Folded(std::u16string_view name);

// The hive file a root's keys live in (HKEY_CLASSES_ROOT: HKEY_LOCAL_MACHINE).
HKEY FileRoot(HKEY root);
// prefix + "\" + path, or whichever is not empty.
std::u16string JoinPath(std::u16string_view prefix, std::u16string_view path);

// Calls `each` with every non-empty name of a "\\"-separated path, until
// `each` returns false.
template <typename F>
void ForEachName(std::u16string_view path, F each) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start && !each(path.substr(start, end - start))) return;
    start = end + 1;
  }
}

enum class LineKind { kBlank, kComment, kHeader, kValue };

template <typename CharT>
class LogicalLines {
 public:
  using View = std::basic_string_view<CharT>;

  explicit LogicalLines(View text) : text_(text) {}

  // The next line, trimmed of blanks at both ends; false at the end.
  // `first_line` is the number of the physical line it starts on.
  bool Next(LineKind& kind, View& line, size_t& first_line) {
    View raw;
    if (!NextPhysical(raw)) return false;
    first_line = line_number_;
    line = Trim(raw);
    if (line.empty()) {
      kind = LineKind::kBlank;
    } else if (line.front() == CharT(';')) {
      kind = LineKind::kComment;
    } else if (line.front() == CharT('[')) {
      kind = LineKind::kHeader;
    } else {
      kind = LineKind::kValue;
      if (line.back() == CharT('\\')) {
        joined_.assign(line.substr(0, line.size() - 1));
        View more;
        while (NextPhysical(more)) {
          more = Trim(more);
          if (!more.empty() && more.back() == CharT('\\')) {
            joined_.append(more.substr(0, more.size() - 1));
            continue;
          }
          joined_.append(more);
          break;
        }
        line = joined_;
      }
    }
    return true;
  }

  // Skips the rest of the current line without classifying it (used for the
  // first line, the file's signature).
  bool NextRaw(View& line) {
    if (!NextPhysical(line)) return false;
    line = Trim(line);
    return true;
  }

 private:
  static bool IsBlank(CharT c) { return c == CharT(' ') || c == CharT('\t'); }
  static View Trim(View s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (IsBlank(s.back()) || s.back() == CharT('\r'))) s.remove_suffix(1);
    return s;
  }
  bool NextPhysical(View& raw) {
    if (pos_ > text_.size() || (pos_ == text_.size() && ended_)) return false;
    size_t end = text_.find(CharT('\n'), pos_);
    if (end == View::npos) {
      raw = text_.substr(pos_);
      pos_ = text_.size();
      ended_ = true;
      if (raw.empty()) return false;
    } else {
      raw = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (pos_ == text_.size()) ended_ = true;
    }
    ++line_number_;
    return true;
  }

  View text_;
  size_t pos_ = 0;
  bool ended_ = false;
  size_t line_number_ = 0;
  std::basic_string<CharT> joined_;
};

struct Header {
  bool remove = false;
  HKEY root = nullptr;  // as named: HKEY_CLASSES_ROOT stays itself
  std::u16string path;  // below the root, without a trailing "\"
};
Header ParseHeader(std::u16string_view line);

struct ValueLine {
  bool remove = false;  // "name"=-
  RegValue value;
};
// `version` is 4 (REGEDIT4: text types in hex form are code-page bytes) or 5
// (UTF-16LE).
ValueLine ParseValueLine(std::u16string_view line, int version, const std::string& code_page);

// UTF-16LE bytes <-> code units. An odd last byte becomes U+FFFD.
std::u16string UnitsFromBytes(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> BytesFromUnits(std::u16string_view units);

// Reads an opened hive file whole (see OpenHiveFile in registry.h); a hive
// larger than kMaxHiveBytes is refused.
inline constexpr size_t kMaxHiveBytes = 16 * 1024 * 1024;
fs::Status ReadHiveFile(const fs::OpenFile& file, const std::string& path, std::string& bytes);
// Applies the text of a hive file to `hive`: blank text is an empty hive;
// a key of a root that the file does not hold raises RegFormatError.
void ApplyHiveFileText(const std::string& bytes, HKEY root, Hive& hive);

}  // namespace quenlor::platform::reg

#endif  // QUENLOR_PLATFORM_REGISTRY_REG_INTERNAL_H_
