#include "vocabulary/row_store.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenlor {

namespace {

// The first byte of each stored value. Nothing follows kNull, a zigzag number follows kInteger,
// and the raw bytes of a double follow kReal. The others have a count and then their data; the
// count is in bytes, except for kUtf16, where it is in two-byte units.
enum Tag : uint8_t { kNull, kInteger, kReal, kLatin1, kUtf8, kUtf16, kBlob };

// Blocks grow from the first row's size to this, so that a set of one row
// costs one small allocation and a large one few allocations.
constexpr size_t kMaxBlockBytes = 256 * 1024;
// The first block has this size, or that of its row if the row is larger.
constexpr size_t kMinBlockBytes = 256;

// The longest variable-length number: 64 bits, seven to a byte.
constexpr size_t kMaxVarintBytes = 10;

// Writes `v` seven bits to a byte, low bits first, the top bit of each byte
// but the last set; returns how many bytes it took.
size_t EncodeVarint(uint64_t v, uint8_t* out) {
  // For 300 (0x12C) the loop writes 0xAC, leaving 2, and the last byte is 0x02: two bytes in all.
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < 0x80) {  // most counts and lengths
    out.push_back(static_cast<uint8_t>(v));
    return;
  }
  uint8_t bytes[kMaxVarintBytes];
  out.insert(out.end(), bytes, bytes + EncodeVarint(v, bytes));
}

// Leaves `p` just past the number. There is no end bound: it must stand on bytes that EncodeVarint
// wrote.
uint64_t GetVarint(const uint8_t*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// `size` is the number of bytes copied, `count` the number stored. They differ for UTF-16: three
// units are six bytes with a count of 3.
void PutBytes(std::vector<uint8_t>& out, Tag tag, const void* data, size_t size, size_t count) {
  out.push_back(tag);
  PutVarint(out, count);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

// Walks strict UTF-8; returns false for anything the engine would not turn
// into the same code points. `widest` gets the largest code point.
bool ScanUtf8(std::string_view s, char32_t& widest) {
  widest = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    char32_t c;
    // 0xC0 and 0xC1 could only begin overlong forms, and lead bytes above 0xF4 only code points
    // past 0x10FFFF, so they fall through to the refusal.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads the continuation bytes without looking at the end.
    if (i + length > s.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    // Refuses overlong forms: E0 80 80 decodes to 0, below the 0x800 that three bytes require.
    // Surrogates, U+FFFE and U+FFFF are refused as well.
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) return false;
    if (c > widest) widest = c;
    i += length;
  }
  return true;
}

void Utf8ToUtf16(const uint8_t* p, size_t size, std::u16string& out) {
  out.clear();
  out.reserve(size);
  const uint8_t* end = p + size;
  while (p < end) {
    const uint8_t b = *p;
    char32_t c;
    size_t length;
    if (b < 0x80) {
      c = b;
      length = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F;
      length = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F;
      length = 3;
    } else {
      c = b & 0x07;
      length = 4;
    }
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (p[k] & 0x3F);
    p += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
}

// Overwrites `size` bytes with zeros; the empty asm that may read them keeps
// the compiler from dropping the stores of memory about to be reused.
void Wipe(void* data, size_t size) {
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// The text of `n` units at `p` stored under `tag` (one of the text tags),
// as UTF-16 into `out`.
void DecodeText(uint8_t tag, const uint8_t* p, uint64_t n, std::u16string& out) {
  if (tag == kLatin1) {
    // Widened in place: assigning the byte range would build a temporary.
    out.resize(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = p[i];
  } else if (tag == kUtf8) {
    Utf8ToUtf16(p, n, out);
  } else {
    out.resize(n);
    if (n > 0) std::memcpy(out.data(), p, n * sizeof(char16_t));
  }
}

}  // namespace

void RowStore::Reserve() {
  // Most rows fit: no regrowth while a row is built.
  if (pending_.capacity() == 0) pending_.reserve(256);
}

void RowStore::AddNull() {
  Reserve();
  pending_.push_back(kNull);
  ++pending_count_;
}

void RowStore::AddInteger(int64_t value) {
  Reserve();
  pending_.push_back(kInteger);
  // Zigzag, so that small negative numbers stay short too.
  const uint64_t u = value;
  // -3 becomes 5 and 3 becomes 6, one byte each. Shifting the unsigned copy keeps the extreme
  // values from overflowing.
  PutVarint(pending_, (u << 1) ^ (value < 0 ? ~uint64_t{0} : 0));
  ++pending_count_;
}

void RowStore::AddReal(double value) {
  Reserve();
  pending_.push_back(kReal);
  uint8_t bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  pending_.insert(pending_.end(), bytes, bytes + sizeof bytes);
  ++pending_count_;
}

// On false nothing has been added, so the caller can still store the value another way. Otherwise
// the widest code point picks the form: ASCII is copied, text up to U+00FF takes one byte per
// character, and the rest stays UTF-8.
bool RowStore::AddUtf8Text(std::string_view utf8) {
  char32_t widest = 0;
  if (!ScanUtf8(utf8, widest)) return false;
  Reserve();
  if (widest < 0x80) {
    PutBytes(pending_, kLatin1, utf8.data(), utf8.size(), utf8.size());
  } else if (widest <= 0xFF) {
    pending_.push_back(kLatin1);
    // Two-byte sequences only: one byte each.
    size_t units = 0;
    // The count goes before the characters, so they are counted in a pass of their own.
    for (size_t i = 0; i < utf8.size(); ++units) i += static_cast<unsigned char>(utf8[i]) < 0x80 ? 1 : 2;
    PutVarint(pending_, units);
    for (size_t i = 0; i < utf8.size();) {
      const auto b = static_cast<unsigned char>(utf8[i]);
      if (b < 0x80) {
        pending_.push_back(b);
        ++i;
      } else {
        // The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9. A code point up to 0xFF has no longer form,
        // so one continuation byte is all there is.
        pending_.push_back(static_cast<uint8_t>(((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
        i += 2;
      }
    }
  } else {
    PutBytes(pending_, kUtf8, utf8.data(), utf8.size(), utf8.size());
  }
  ++pending_count_;
  return true;
}

// Cannot fail: units are stored as they come, unpaired surrogates included. If each is at most
// 0xFF, the text takes half the space.
void RowStore::AddUtf16Text(std::u16string_view text) {
  Reserve();
  bool narrow = true;
  for (char16_t c : text) narrow = narrow && c <= 0xFF;
  if (narrow) {
    pending_.push_back(kLatin1);
    PutVarint(pending_, text.size());
    for (char16_t c : text) pending_.push_back(static_cast<uint8_t>(c));
  } else {
    PutBytes(pending_, kUtf16, text.data(), text.size() * sizeof(char16_t), text.size());
  }
  ++pending_count_;
}

void RowStore::AddBlob(const uint8_t* data, size_t size) {
  Reserve();
  PutBytes(pending_, kBlob, data, size, size);
  ++pending_count_;
}

void RowStore::Add(const Value& value) {
  switch (value.type()) {
    case Value::Type::kNull:
      AddNull();
      break;
    case Value::Type::kInteger:
      AddInteger(value.integer());
      break;
    case Value::Type::kReal:
      AddReal(value.real());
      break;
    case Value::Type::kText:
      AddUtf16Text(value.text());
      break;
    case Value::Type::kBlob:
      AddBlob(value.blob().data(), value.blob().size());
      break;
  }
}

void RowStore::AppendResult(ResultData data) {
  SetColumns(std::move(data.columns));
  for (const auto& row : data.rows) {
    for (const Value& value : row) Add(value);
    EndRow();
  }
}

// Ends the row, even one without values, which is stored as a count of 0. A row lies whole in one
// block; if it does not fit, the rest of the current block stays unused.
void RowStore::EndRow() {
  uint8_t head[kMaxVarintBytes];
  const size_t head_size = EncodeVarint(pending_count_, head);
  const size_t size = head_size + pending_.size();
  if (blocks_.empty() || block_used_ + size > blocks_.back().size) {
    const size_t grown = blocks_.empty() ? kMinBlockBytes : std::min(blocks_.back().size * 2, kMaxBlockBytes);
    // A row larger than the growth step gets a block of its own size, even above kMaxBlockBytes.
    // Blocks of 256 and 512 bytes are followed by 1024, unless the row needs more.
    const size_t block = std::max(size, grown);
    // Not zeroed: every byte is written before it is read.
    blocks_.push_back(Block{std::unique_ptr<uint8_t[]>(new uint8_t[block]), block});
    block_used_ = 0;
  }
  uint8_t* at = blocks_.back().bytes.get() + block_used_;
  std::memcpy(at, head, head_size);
  if (!pending_.empty()) std::memcpy(at + head_size, pending_.data(), pending_.size());
  block_used_ += size;
  // The pointer stays good when blocks_ grows: the Block entries may move, but not the arrays they
  // own.
  rows_.push_back(at);
  // Keeps the capacity, so the next row is built without a new allocation.
  pending_.clear();
  pending_count_ = 0;
}

size_t RowStore::ValueCount(size_t row) const {
  const uint8_t* p = rows_[row];
  return static_cast<size_t>(GetVarint(p));
}

const uint8_t* RowStore::Find(size_t row, size_t column, uint8_t& tag, uint64_t& n) const {
  const uint8_t* p = rows_[row];
  (void)GetVarint(p);
  for (size_t i = 0;; ++i) {
    tag = *p++;
    n = 0;
    switch (static_cast<Tag>(tag)) {
      case kNull:
        break;
      case kInteger:
        if (i == column) return p;
        (void)GetVarint(p);
        break;
      case kReal:
        if (i == column) return p;
        p += sizeof(double);
        break;
      case kLatin1:
      case kUtf8:
      case kBlob:
        n = GetVarint(p);
        if (i == column) return p;
        p += n;
        break;
      case kUtf16:
        n = GetVarint(p);
        if (i == column) return p;
        p += n * sizeof(char16_t);
        break;
    }
    if (i == column) return p;
  }
}

Value RowStore::Get(size_t row, size_t column) const {
  uint8_t tag = 0;
  uint64_t n = 0;
  const uint8_t* p = Find(row, column, tag, n);
  switch (static_cast<Tag>(tag)) {
    case kNull:
      break;
    case kInteger: {
      const uint64_t z = GetVarint(p);
      return Value::Integer(static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1)));
    }
    case kReal: {
      double d;
      std::memcpy(&d, p, sizeof d);
      return Value::Real(d);
    }
    case kBlob:
      return Value::Blob(std::vector<uint8_t>(p, p + n));
    case kLatin1:
    case kUtf8:
    case kUtf16: {
      std::u16string text;
      DecodeText(tag, p, n, text);
      return Value::Text(std::move(text));
    }
  }
  return Value();
}

bool RowStore::TextAt(size_t row, size_t column, std::u16string& out) const {
  uint8_t tag = 0;
  uint64_t n = 0;
  const uint8_t* p = Find(row, column, tag, n);
  if (tag != kLatin1 && tag != kUtf8 && tag != kUtf16) return false;
  DecodeText(tag, p, n, out);
  return true;
}

void RowStore::Clear() {
  // A store kept for reuse may hold a stored password: what it keeps is
  // wiped; a first block of a set that outgrew it is let go.
  if (blocks_.size() == 1) {
    Wipe(blocks_.front().bytes.get(), block_used_);
  } else {
    blocks_.clear();
  }
  block_used_ = 0;
  Wipe(pending_.data(), pending_.capacity());
  pending_.clear();
  pending_count_ = 0;
  rows_.clear();
  columns_.reset();
}

// Counts what is allocated for row pointers and blocks, unused space included, but not pending_ or
// the columns.
size_t RowStore::HeldBytes() const {
  size_t bytes = rows_.capacity() * sizeof(rows_[0]);
  for (const Block& block : blocks_) bytes += block.size;
  return bytes;
}

}  // namespace quenlor
