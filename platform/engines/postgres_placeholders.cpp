/*
 * Rewrites `?` parameters as numbered ones in a single left-to-right pass. At each position the
 * first byte decides what starts there: quoted text, names and comments are skipped whole and
 * copied unchanged, so a `?` inside them is never counted. An unterminated construct runs to the
 * end of the text.
 */
#include "platform/engines/postgres_placeholders.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace quenlor::engines {
namespace {

bool IsIdentChar(char c) {
  // The cast matters where char is signed: bytes of multi-byte UTF-8 letters would otherwise be
  // negative and fail the test.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string TranslatePlaceholders(std::string_view sql, size_t* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  size_t n = 0;
  size_t i = 0;
  // Copies from i up to end and moves i there; each branch must pass an end beyond i, or the loop
  // would not advance.
  auto copy_until = [&](size_t end) {
    out.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'') {
      // E'...' allows backslash escapes; '' is a quote in every form.
      const bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                           (i < 2 || !IsIdentChar(sql[i - 2]));
      size_t j = i + 1;
      while (j < sql.size()) {
        if (escapes && sql[j] == '\\') {
          // Skipping two bytes keeps \' from closing the literal, but can step past the end, hence
          // the clamp below.
          j += 2;
        } else if (sql[j] == '\'') {
          if (j + 1 < sql.size() && sql[j + 1] == '\'') {
            j += 2;
          } else {
            ++j;
            break;
          }
        } else {
          ++j;
        }
      }
      copy_until(std::min(j, sql.size()));
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == '"') {
          if (j + 1 < sql.size() && sql[j + 1] == '"') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      copy_until(std::min(j, sql.size()));
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t end = sql.find('\n', i);
      copy_until(end == std::string_view::npos ? sql.size() : end);
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      // Block comments nest.
      size_t j = i + 2;
      int depth = 1;
      while (j < sql.size() && depth > 0) {
        if (sql[j] == '/' && j + 1 < sql.size() && sql[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (sql[j] == '*' && j + 1 < sql.size() && sql[j + 1] == '/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      copy_until(j);
    } else if (c == '$' && (i == 0 || !IsIdentChar(sql[i - 1]))) {
      // $tag$ ... $tag$, where the tag is empty or a name not starting with a digit.
      size_t j = i + 1;
      while (j < sql.size() && IsIdentChar(sql[j]) && sql[j] != '$') ++j;
      const bool is_tag = j < sql.size() && sql[j] == '$' &&
                          (j == i + 1 || !(sql[i + 1] >= '0' && sql[i + 1] <= '9'));
      if (is_tag) {
        const std::string_view tag = sql.substr(i, j - i + 1);
        // The tag includes both dollar signs, so in $a$ ? $b$ ? $a$ only the last $a$ closes.
        const size_t close = sql.find(tag, j + 1);
        copy_until(close == std::string_view::npos ? sql.size() : close + tag.size());
      } else {
        copy_until(j);
      }
    } else if (c == '?') {
      // Each ? takes a fresh number: "a = ? AND b = ?" becomes "a = $1 AND b = $2", count 2.
      out += "$" + std::to_string(++n);
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  *count = n;
  return out;
}

}  // namespace quenlor::engines
