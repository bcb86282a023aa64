// The cursor's navigation, filter, sort order and Find over a Recordset.
#include "dll/Quenlor/data/recordset_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "dll/Quenlor/data/recordset.h"
#include "platform/coding/coding.h"
#include "quenlor/error.hpp"

namespace quenlor::data {

namespace {

constexpr char kNoCurrentRecord[] =
    "Either BOF or EOF is True, or the current record has been deleted. Requested operation "
    "requires a current record.";
constexpr char kInvalidArgument[] =
    "Arguments are of the wrong type, are out of acceptable range, or are in conflict with one "
    "another.";

[[noreturn]] void NoCurrentRecord() { throw Error(kErrNoCurrentRecord, kNoCurrentRecord); }
[[noreturn]] void InvalidArgument() { throw Error(kErrInvalidArgument, kInvalidArgument); }

// Text ordered ignoring ASCII case, code unit by code unit.
int CompareText(std::u16string_view a, std::u16string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = platform::AsciiLower(a[i]), y = platform::AsciiLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // Reached when the common length is equal, so the shorter text sorts first: "Ab" against "abc"
  // compares two units and gives -1.
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// An empty result also serves callers as the test for "not a number".
std::optional<double> NumberOf(const Value& v) {
  if (v.type() == Value::Type::kInteger) return static_cast<double>(v.integer());
  if (v.type() == Value::Type::kReal) return v.real();
  return std::nullopt;
}

// Null first, then numbers by value, then texts ignoring case, then bytes.
int CompareValues(const Value& a, const Value& b) {
  // Integers and reals share a rank so that they are ordered by value among each other, as 2
  // before 2.5. For different ranks the contents are never looked at.
  const auto rank = [](const Value& v) {
    switch (v.type()) {
      case Value::Type::kNull: return 0;
      case Value::Type::kInteger:
      case Value::Type::kReal: return 1;
      case Value::Type::kText: return 2;
      case Value::Type::kBlob: return 3;
    }
    return 4;
  };
  if (rank(a) != rank(b)) return rank(a) < rank(b) ? -1 : 1;
  switch (a.type()) {
    case Value::Type::kInteger:
    case Value::Type::kReal: {
      const double x = *NumberOf(a), y = *NumberOf(b);
      return x == y ? 0 : x < y ? -1 : 1;
    }
    case Value::Type::kText: return CompareText(a.text(), b.text());
    case Value::Type::kBlob: return a.blob() == b.blob() ? 0 : a.blob() < b.blob() ? -1 : 1;
    default: return 0;
  }
}

// A literal number of a criterion (whole text: digits, an optional sign,
// point and exponent), as an integer when it is one.
std::optional<Value> NumberLiteral(std::u16string_view text) {
  std::string ascii;
  for (char16_t c : text) {
    if (c > 0x7F) return std::nullopt;
    ascii.push_back(static_cast<char>(c));
  }
  // std::from_chars does not accept a leading plus sign, so it is stepped over here.
  const char* first = ascii.data() + (!ascii.empty() && ascii[0] == '+' ? 1 : 0);
  const char* last = ascii.data() + ascii.size();
  if (first == last) return std::nullopt;
  int64_t n = 0;
  // The whole text must be consumed for a match. "12" ends here as an integer; "1.5" stops at the
  // point and goes on to the real number below, as does an integer too large for int64_t.
  if (auto [end, ec] = std::from_chars(first, last, n); ec == std::errc() && end == last) {
    return Value::Integer(n);
  }
  double d = 0;
  // from_chars also reads words such as "inf" and "nan"; the finite test keeps them from passing
  // as numbers.
  if (auto [end, ec] = std::from_chars(first, last, d); ec == std::errc() && end == last &&
                                                         std::isfinite(d)) {
    return Value::Real(d);
  }
  return std::nullopt;
}

// LIKE: * and % match any run of characters; ASCII case ignored.
bool Like(std::u16string_view text, std::u16string_view pattern) {
  // `star` is the last wildcard met and `resume` the text position its run currently ends at. On a
  // mismatch the run is made one unit longer and the rest of the pattern is tried again. For
  // "banana" and "*na", the match at 2 leaves text over, so the run grows until "na" matches at 4.
  size_t t = 0, p = 0, star = std::u16string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a * or % in the pattern is a wildcard even where
    // the text holds the same character.
    if (p < pattern.size() && (pattern[p] == u'*' || pattern[p] == u'%')) {
      star = p++;
      resume = t;
    } else if (p < pattern.size() &&
               platform::AsciiLower(pattern[p]) == platform::AsciiLower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::u16string_view::npos) {
      // Going back to the latest wildcard is enough: whatever an earlier one could take up, the
      // later one can take up as well.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && (pattern[p] == u'*' || pattern[p] == u'%')) ++p;
  // The text is used up, so only wildcards may remain in the pattern. An empty pattern therefore
  // matches only an empty text.
  return p == pattern.size();
}

// ---- Criteria -------------------------------------------------------------------

enum class Op { kEq, kNe, kLt, kGt, kLe, kGe, kLike };

// One comparison of a field with a literal. The field is kept as an ordinal, so the name is looked
// up once, while parsing, and not for each row.
struct Clause {
  int32_t ordinal;
  Op op;
  Value literal;           // Null for `= Null` / `<> Null`
  std::u16string as_text;  // the literal as written, for comparing with text
  // Tells 5 from '5': both have the same as_text, but only the unquoted one sets this.
  bool literal_is_number = false;

  bool Holds(const Value& v) const {
    if (literal.IsNull()) {
      if (op == Op::kEq) return v.IsNull();
      if (op == Op::kNe) return !v.IsNull();
      return false;
    }
    // A Null field fails each comparison with a non-Null literal, <> included; only `= Null` finds
    // it.
    if (v.IsNull()) return false;
    if (op == Op::kLike) {
      // Numbers are matched through their text form, so LIKE '1*' holds for 12. Bytes and other
      // types never match.
      return v.type() == Value::Type::kText ? Like(v.text(), as_text)
                                            : NumberOf(v) && Like(v.ToText(), as_text);
    }
    int c;
    if (NumberOf(v) && literal_is_number) {
      const double x = *NumberOf(v), y = *NumberOf(literal);
      c = x == y ? 0 : x < y ? -1 : 1;
    } else if (v.type() == Value::Type::kText) {
      // Also taken for a text field against a number literal, which is compared as it was written:
      // the text "5.0" is not equal to 5.
      c = CompareText(v.text(), as_text);
    } else if (NumberOf(v)) {
      // A number against a text literal: the literal must be numeric.
      const std::optional<Value> n = NumberLiteral(as_text);
      // A text that is no number makes the clause false for each operator, so <> 'abc' does not
      // hold for a numeric field.
      if (!n) return false;
      const double x = *NumberOf(v), y = *NumberOf(*n);
      c = x == y ? 0 : x < y ? -1 : 1;
    } else {
      return false;
    }
    switch (op) {
      case Op::kEq: return c == 0;
      case Op::kNe: return c != 0;
      case Op::kLt: return c < 0;
      case Op::kGt: return c > 0;
      case Op::kLe: return c <= 0;
      case Op::kGe: return c >= 0;
      case Op::kLike: break;
    }
    return false;
  }
};

// An expression in disjunctive form: any group holds when all its clauses do.
using Groups = std::vector<std::vector<Clause>>;

// Recursive descent over the criteria text: Expression splits at OR, Term at AND, and Factor takes
// a parenthesis or a single clause. The methods share the read position i_, and errors in the text
// raise kErrInvalidArgument. A caller must test AtEnd afterwards, since parsing simply stops at
// text it cannot continue with.
class Parser {
 public:
  Parser(std::u16string_view text, const Recordset& set) : s_(text), set_(set) {}

  Groups Expression() {
    Groups out = Term();
    while (Keyword(u"OR")) {
      Groups more = Term();
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }
  bool AtEnd() {
    Blanks();
    return i_ == s_.size();
  }

 private:
  // AND of factors: the cross product of their groups.
  Groups Term() {
    // Keeps the result a list of alternatives by distributing AND over OR: (a=1 OR a=2) AND (b=3
    // OR b=4) becomes the four groups a=1 b=3, a=1 b=4, a=2 b=3 and a=2 b=4.
    Groups out = Factor();
    while (Keyword(u"AND")) {
      const Groups right = Factor();
      Groups product;
      for (const auto& a : out) {
        for (const auto& b : right) {
          std::vector<Clause> g = a;
          g.insert(g.end(), b.begin(), b.end());
          product.push_back(std::move(g));
        }
      }
      // Each AND multiplies the number of groups. Twelve two-way alternatives joined by AND give
      // 4096 and still pass; a thirteenth would give 8192 and is refused.
      if (product.size() > 4096) InvalidArgument();
      out = std::move(product);
    }
    return out;
  }
  Groups Factor() {
    Blanks();
    if (Take(u'(')) {
      // Bounds the recursion through Expression. The count drops again at the closing parenthesis,
      // so it limits nesting and not the number of parentheses.
      if (++depth_ > 32) InvalidArgument();
      Groups inner = Expression();
      --depth_;
      Blanks();
      if (!Take(u')')) InvalidArgument();
      return inner;
    }
    return Groups{{ClauseHere()}};
  }

 public:
  // Public because Find takes exactly one clause and enters the grammar here.
  Clause ClauseHere() {
    Clause c;
    c.ordinal = FieldOrdinal(Name());
    c.op = Operator();
    // Must follow Operator: Literal reads c.op to decide whether Null or a bare number is allowed.
    Literal(c);
    return c;
  }

 private:
  void Blanks() {
    while (i_ < s_.size() && (s_[i_] == u' ' || s_[i_] == u'\t')) ++i_;
  }
  bool Take(char16_t c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  static bool NameChar(char16_t c) {
    return c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') ||
           (c >= u'A' && c <= u'Z') || c > 0x7F;
  }
  // Skips blanks and then takes `word` only when it stands there whole. On false the blanks stay
  // consumed but the word does not, so the caller can try something else.
  bool Keyword(std::u16string_view word) {
    Blanks();
    if (s_.size() - i_ < word.size() ||
        !platform::EqualIgnoringAsciiCase(s_.substr(i_, word.size()), word)) {
      return false;
    }
    // A name character right after it means a longer word: "ORDER" is not taken as OR.
    if (i_ + word.size() < s_.size() && NameChar(s_[i_ + word.size()])) return false;
    i_ += word.size();
    return true;
  }
  std::u16string Name() {
    Blanks();
    const size_t start = i_;
    if (Take(u'[')) {
      while (i_ < s_.size() && s_[i_] != u']') ++i_;
      if (i_ == s_.size()) InvalidArgument();
      // The increment steps past the closing bracket while the length still excludes it. For "[a
      // b]" i_ is 4, so three units are taken from position 1 and reading goes on at 5.
      return std::u16string(s_.substr(start + 1, i_++ - start - 1));
    }
    while (i_ < s_.size() && NameChar(s_[i_])) ++i_;
    if (i_ == start) InvalidArgument();
    return std::u16string(s_.substr(start, i_ - start));
  }
  // Looks the name up itself instead of through Fields::Item so that an unknown field in a
  // criterion raises kErrInvalidArgument, not kErrItemNotFound.
  int32_t FieldOrdinal(const std::u16string& name) {
    const quenlor::Fields fields = set_.Fields();
    for (int32_t i = 0; i < fields.Count(); ++i) {
      if (platform::EqualIgnoringAsciiCase(fields.Item(i).Name(), name)) return i;
    }
    InvalidArgument();
  }
  Op Operator() {
    Blanks();
    if (Keyword(u"LIKE")) return Op::kLike;
    if (Take(u'=')) return Op::kEq;
    if (Take(u'<')) {
      // The two-character operators are tried before settling on <. No blank may stand between
      // their characters.
      if (Take(u'>')) return Op::kNe;
      if (Take(u'=')) return Op::kLe;
      return Op::kLt;
    }
    if (Take(u'>')) return Take(u'=') ? Op::kGe : Op::kGt;
    InvalidArgument();
  }
  void Literal(Clause& c) {
    Blanks();
    if (Take(u'\'')) {
      std::u16string text;
      for (;;) {
        // The text ended before the closing quote.
        if (i_ == s_.size()) InvalidArgument();
        const char16_t ch = s_[i_++];
        if (ch == u'\'') {
          // A doubled quote stands for one quote in the text: 'O''Brien' is read as O'Brien. A
          // single one ends the literal.
          if (!Take(u'\'')) break;
        }
        text.push_back(ch);
      }
      c.as_text = text;
      c.literal = Value::Text(std::move(text));
      return;
    }
    if (Keyword(u"Null")) {
      // Order and pattern comparisons have no meaning against Null. Otherwise c.literal is left as
      // it was constructed, and Holds recognizes it by IsNull.
      if (c.op != Op::kEq && c.op != Op::kNe) InvalidArgument();
      return;
    }
    const size_t start = i_;
    // Takes the longest run that could belong to a number, such as 1.5e-3, and leaves the
    // judgement to NumberLiteral. A keyword needs a blank before it: "5AND" is read as one run and
    // refused.
    while (i_ < s_.size() && (NameChar(s_[i_]) || s_[i_] == u'.' || s_[i_] == u'-' ||
                              s_[i_] == u'+')) {
      ++i_;
    }
    const std::u16string text(s_.substr(start, i_ - start));
    const std::optional<Value> n = NumberLiteral(text);
    if (!n) InvalidArgument();
    c.literal = *n;
    c.as_text = text;
    c.literal_is_number = true;
    // A LIKE pattern has to be quoted.
    if (c.op == Op::kLike) InvalidArgument();
  }

  // Only a view: the criteria text must outlive the parser. The clauses copy what they need from
  // it.
  std::u16string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
  const Recordset& set_;
};

}  // namespace

struct RecordsetView::Criteria {
  Groups groups;
  // Tests the row the set stands on, so the caller has to position the set first. Evaluation stops
  // at the first group whose clauses hold.
  bool Hold(const Recordset& set) const {
    for (const auto& group : groups) {
      bool all = true;
      for (const Clause& c : group) {
        if (!c.Holds(set.Fields().Item(c.ordinal).Value())) {
          all = false;
          break;
        }
      }
      if (all) return true;
    }
    return false;
  }
};

// rows_ maps a position in the view to a row of the set. It starts as the identity, so the set's
// current position can be taken over unchanged; filters and sorting later replace the mapping.
RecordsetView::RecordsetView(Recordset& set) : set_(set) {
  const int64_t total = RecordsetInternal::RowCount(set);
  rows_.reserve(static_cast<size_t>(total));
  for (int64_t r = 0; r < total; ++r) rows_.push_back(r);
  position_ = RecordsetInternal::Position(set);
}

RecordsetView::~RecordsetView() = default;

int32_t RecordsetView::Count() const {
  (void)RecordsetInternal::RowCount(set_);  // raises on a closed set
  // Counts the rows visible through the filter, not those in the set.
  return static_cast<int32_t>(rows_.size());
}

bool RecordsetView::IsBOF() const { return Count() == 0 || position_ < 0; }
bool RecordsetView::IsEOF() const { return Count() == 0 || position_ >= Count(); }

// Puts the set on the row the view's position stands for. If a filter leaves rows 2 and 5 of 8,
// position 1 puts the set on row 5, and position 2, past the end, puts it on 8 so that it reports
// EOF too.
void RecordsetView::Sync() const {
  if (position_ >= 0 && position_ < static_cast<int64_t>(rows_.size())) {
    RecordsetInternal::SetPosition(set_, rows_[static_cast<size_t>(position_)]);
  } else {
    RecordsetInternal::SetPosition(set_, position_ < 0 ? -1 : RecordsetInternal::RowCount(set_));
  }
}

void RecordsetView::MoveTo(int64_t position) {
  const int64_t count = Count();
  position_ = position < 0 ? -1 : position > count ? count : position;
  // Counted for each call, even when the position stays the same.
  ++moves_;
  Sync();
}

void RecordsetView::MoveFirst() {
  if (Count() == 0) NoCurrentRecord();
  MoveTo(0);
}

void RecordsetView::MoveLast() {
  if (Count() == 0) NoCurrentRecord();
  MoveTo(Count() - 1);
}

void RecordsetView::MoveNext() {
  if (IsEOF()) NoCurrentRecord();
  MoveTo(position_ + 1);
}

void RecordsetView::MovePrevious() {
  if (IsBOF()) NoCurrentRecord();
  MoveTo(position_ - 1);
}

void RecordsetView::Move(int64_t count, int64_t from) {
  const int64_t total = Count();
  // Staying in place needs a row to stay on.
  if (count == 0 && (from < 0 || from >= total)) NoCurrentRecord();
  // Refuses only to go further out from beyond an end. From -1 a move by 1 reaches the first row,
  // and a move that overshoots from inside is clamped by MoveTo: with 5 rows, 3 + 10 ends at 5.
  if ((from < 0 && count < 0) || (from >= total && count > 0)) NoCurrentRecord();
  MoveTo(from + count);
}

double RecordsetView::Bookmark() const {
  if (IsBOF() || IsEOF()) NoCurrentRecord();
  // Based on the row in the set, not the position in the view, so a bookmark names the same row
  // after a new sort or filter. The first delivered row is 1.
  return static_cast<double>(rows_[static_cast<size_t>(position_)] + 1);
}

int64_t RecordsetView::PositionOf(double bookmark) const {
  (void)Count();
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (static_cast<double>(rows_[i] + 1) == bookmark) return static_cast<int64_t>(i);
  }
  // Also reached for a row that exists in the set but is hidden by the filter.
  InvalidArgument();
}

std::optional<int> RecordsetView::Compare(double first, double second) const {
  const double total = static_cast<double>(RecordsetInternal::RowCount(set_));
  // Requires a whole number within the set before the casts below; NaN fails the comparisons and
  // gives no result.
  const auto names_row = [&](double b) { return b >= 1 && b <= total && b == std::floor(b); };
  if (!names_row(first) || !names_row(second)) return std::nullopt;
  int64_t a = static_cast<int64_t>(first) - 1, b = static_cast<int64_t>(second) - 1;
  const auto a_at = std::find(rows_.begin(), rows_.end(), a);
  const auto b_at = std::find(rows_.begin(), rows_.end(), b);
  // Two visible rows are compared by their place in the view; if either is hidden, both are
  // compared in delivery order. With rows_ holding 4, 1, 3, bookmarks 5 and 2 are at places 0 and
  // 1, so the result is -1.
  if (a_at != rows_.end() && b_at != rows_.end()) {
    a = a_at - rows_.begin();
    b = b_at - rows_.begin();
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

// Returns the given rows in the order sort_ asks for, without changing rows_. Rows with equal keys
// keep the order they were passed in.
std::vector<int64_t> RecordsetView::Ordered(std::vector<int64_t> rows) const {
  if (sort_.empty()) return rows;
  // Parse `field [ASC|DESC], ...` into ordinals and directions.
  std::vector<std::pair<int32_t, bool>> keys;  // ordinal, descending
  const quenlor::Fields fields = set_.Fields();
  size_t i = 0;
  const std::u16string_view s = sort_;
  while (i < s.size()) {
    const size_t comma = std::min(s.find(u',', i), s.size());
    std::u16string_view part = s.substr(i, comma - i);
    // After the last part `comma` is the length of the text, so this passes the end and stops the
    // loop.
    i = comma + 1;
    while (!part.empty() && part.front() == u' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == u' ') part.remove_suffix(1);
    bool descending = false;
    // A last word ASC or DESC is the direction; anything else is the name's.
    if (const size_t blank = part.rfind(u' '); blank != std::u16string_view::npos) {
      const std::u16string_view word = part.substr(blank + 1);
      const bool desc = platform::EqualIgnoringAsciiCase(word, std::u16string_view(u"DESC"));
      if (desc || platform::EqualIgnoringAsciiCase(word, std::u16string_view(u"ASC"))) {
        descending = desc;
        part = part.substr(0, blank);
        while (!part.empty() && part.back() == u' ') part.remove_suffix(1);
      }
    }
    // Done after the direction was cut off, so "[Last Name] DESC" yields Last Name.
    if (part.size() >= 2 && part.front() == u'[' && part.back() == u']') {
      part = part.substr(1, part.size() - 2);
    }
    int32_t ordinal = -1;
    for (int32_t f = 0; f < fields.Count(); ++f) {
      if (platform::EqualIgnoringAsciiCase(std::u16string_view(fields.Item(f).Name()), part)) {
        ordinal = f;
        break;
      }
    }
    if (ordinal < 0) InvalidArgument();
    keys.emplace_back(ordinal, descending);
  }
  // The sort keys of each row, read once.
  std::vector<std::vector<Value>> values(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    // Field values can only be read at the set's current row, so the set is moved here; the Sync
    // at the end undoes that.
    RecordsetInternal::SetPosition(set_, rows[r]);
    for (const auto& key : keys) values[r].push_back(fields.Item(key.first).Value());
  }
  std::vector<size_t> order(rows.size());
  for (size_t r = 0; r < order.size(); ++r) order[r] = r;
  // Sorts indexes rather than rows, since `values` is addressed by index.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < keys.size(); ++k) {
      const int c = CompareValues(values[a][k], values[b][k]);
      // The first key that differs decides; descending turns only that key's result around.
      if (c != 0) return keys[k].second ? c > 0 : c < 0;
    }
    return false;
  });
  std::vector<int64_t> out;
  out.reserve(rows.size());
  for (size_t r : order) out.push_back(rows[r]);
  // rows_ and position_ are still the old ones here, so this returns the set to the row it had
  // before the keys were read.
  Sync();
  return out;
}

void RecordsetView::Rebuild(std::vector<int64_t> rows) {
  // If Ordered raises, the assignment does not happen and the view keeps its previous rows.
  rows_ = Ordered(std::move(rows));
  MoveTo(rows_.empty() ? -1 : 0);
}

void RecordsetView::SetFilter(std::u16string_view criteria) {
  const int64_t total = RecordsetInternal::RowCount(set_);
  std::unique_ptr<Criteria> parsed;
  if (!criteria.empty()) {
    Parser parser(criteria, set_);
    parsed = std::make_unique<Criteria>();
    // The whole text is parsed before filter_, criteria_ or rows_ change, so a faulty criterion
    // leaves the view as it was.
    parsed->groups = parser.Expression();
    if (!parser.AtEnd()) InvalidArgument();
  }
  std::vector<int64_t> rows;
  // Goes through the set's rows, not rows_, so a new filter replaces the previous one instead of
  // narrowing it. An empty criterion keeps each row.
  for (int64_t r = 0; r < total; ++r) {
    if (parsed != nullptr) {
      RecordsetInternal::SetPosition(set_, r);
      if (!parsed->Hold(set_)) continue;
    }
    rows.push_back(r);
  }
  filter_ = std::u16string(criteria);
  criteria_ = std::move(parsed);
  Rebuild(std::move(rows));
}

void RecordsetView::SetFilterRows(const std::vector<double>& bookmarks) {
  const int64_t total = RecordsetInternal::RowCount(set_);
  std::vector<int64_t> rows;
  for (double b : bookmarks) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused as
    // well.
    if (!(b >= 1 && b <= static_cast<double>(total)) || b != std::floor(b)) InvalidArgument();
    rows.push_back(static_cast<int64_t>(b) - 1);
  }
  std::sort(rows.begin(), rows.end());
  // Needs the sorted order above to find duplicates. Bookmarks 3, 1, 3 leave rows 0 and 2, and the
  // order they were given in plays no part.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  filter_.clear();
  criteria_.reset();
  Rebuild(std::move(rows));
}

void RecordsetView::SetSort(std::u16string_view order) {
  // Set before Rebuild because Ordered reads the order from sort_; the old text is kept for the
  // handler below.
  const std::u16string previous = std::exchange(sort_, std::u16string(order));
  std::vector<int64_t> rows = rows_;
  std::sort(rows.begin(), rows.end());  // back to delivery order, then sorted
  try {
    Rebuild(std::move(rows));
  } catch (...) {
    sort_ = previous;
    // Reading sort keys may have moved the set; rows_ and position_ were not changed when Ordered
    // raised, so Sync finds the old row again.
    Sync();
    throw;
  }
}

void RecordsetView::Find(std::u16string_view criterion, int64_t skip, bool forward,
                         int64_t start) {
  Parser parser(criterion, set_);
  const Clause clause = parser.ClauseHere();
  // Only one comparison is accepted: text after it, such as an AND, is refused here.
  if (!parser.AtEnd()) InvalidArgument();
  const int64_t count = Count();
  const int64_t step = forward ? 1 : -1;
  // The search begins `skip` rows from `start` in the search direction: start 4 and skip 1 begins
  // at 5 going forward and at 3 going backward. A beginning outside the view tests no row.
  for (int64_t p = start + step * skip; p >= 0 && p < count; p += step) {
    // Only the set moves during the search; the view's own position changes once, in MoveTo, when
    // the outcome is known.
    RecordsetInternal::SetPosition(set_, rows_[static_cast<size_t>(p)]);
    if (clause.Holds(set_.Fields().Item(clause.ordinal).Value())) {
      MoveTo(p);
      return;
    }
  }
  // Without a match the view ends beyond the last row tested: at EOF going forward, at BOF going
  // backward.
  MoveTo(forward ? count : -1);
}

Value RecordsetView::ValueAt(int64_t position, int32_t ordinal) const {
  // The checked access throws for a position outside the view, negative ones included, before the
  // set is moved.
  RecordsetInternal::SetPosition(set_, rows_.at(static_cast<size_t>(position)));
  // Taken as a copy, so the result does not depend on the set staying open.
  Value v = set_.Fields().Item(ordinal).Value();
  Sync();
  return v;
}

}  // namespace quenlor::data
