// Secret: text that holds a password or a key, wiped when it goes away.
//
// A Secret owns one heap buffer and no other copy of its text: it cannot be
// copied (Copy() makes a deliberate second one), a move hands the buffer
// over, and every buffer it lets go of is wiped with sodium_memzero first,
// whether on destruction, reassignment, clear() or growth (a longer text is
// moved into a new buffer and the old one is wiped). The text is always
// followed by a NUL, so c_str() suits C interfaces.
//
// Secret holds UTF-8 (settings, engine keys), Secret16 UTF-16 (connection
// texts, password forms); the conversions between them are in
// platform/codepage. WipeString() wipes a plain string that a secret passed
// through, where an interface can only hand out one. Plain values; one
// thread at a time.
#ifndef QUENLOR_PLATFORM_SECRET_SECRET_H_
#define QUENLOR_PLATFORM_SECRET_SECRET_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quenlor::platform {

// Overwrites `size` bytes with zeros in a way the compiler cannot drop.
void WipeBytes(void* data, size_t size);

// Wipes the whole buffer of a string (its capacity, not just its size) and
// empties it.
template <typename CharT>
void WipeString(std::basic_string<CharT>& text) {
  if (text.capacity() > 0) WipeBytes(text.data(), text.capacity() * sizeof(CharT));
  text.clear();
}

template <typename CharT>
class BasicSecret {
 public:
  using View = std::basic_string_view<CharT>;

  BasicSecret() noexcept = default;
  // Each copies the text into storage of its own.
  BasicSecret(View text) { append(text); }                                         // NOLINT
  BasicSecret(const CharT* text) : BasicSecret(View(text)) {}                      // NOLINT
  BasicSecret(const std::basic_string<CharT>& text) : BasicSecret(View(text)) {}  // NOLINT
  BasicSecret(const BasicSecret&) = delete;
  BasicSecret& operator=(const BasicSecret&) = delete;
  BasicSecret(BasicSecret&& other) noexcept
      : buffer_(std::move(other.buffer_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  BasicSecret& operator=(BasicSecret&& other) noexcept {
    if (this != &other) {
      Release();
      buffer_ = std::move(other.buffer_);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~BasicSecret() { Release(); }

  // A second, independent copy.
  BasicSecret Copy() const { return BasicSecret(view()); }

  View view() const { return View(data(), size_); }
  const CharT* data() const { return buffer_ ? buffer_.get() : &kEmpty; }
  const CharT* c_str() const { return data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  CharT back() const { return buffer_[size_ - 1]; }
  bool operator==(View other) const { return view() == other; }

  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<CharT[]> grown(new CharT[capacity + 1]);
    if (size_ > 0) std::memcpy(grown.get(), buffer_.get(), size_ * sizeof(CharT));
    grown[size_] = CharT();
    const size_t size = size_;
    Release();
    buffer_ = std::move(grown);
    size_ = size;
    capacity_ = capacity;
  }
  void append(View text) {
    if (text.empty()) return;
    if (size_ + text.size() > capacity_) reserve(std::max(size_ + text.size(), capacity_ * 2));
    std::memcpy(buffer_.get() + size_, text.data(), text.size() * sizeof(CharT));
    size_ += text.size();
    buffer_[size_] = CharT();
  }
  void push_back(CharT c) { append(View(&c, 1)); }
  // Cuts the text to its first `size` units; the rest is wiped.
  void truncate(size_t size) {
    if (size >= size_) return;
    WipeBytes(buffer_.get() + size, (size_ - size) * sizeof(CharT));
    size_ = size;
  }
  void clear() { truncate(0); }

 private:
  void Release() {
    if (buffer_) WipeBytes(buffer_.get(), (capacity_ + 1) * sizeof(CharT));
    buffer_.reset();
    size_ = 0;
    capacity_ = 0;
  }

  static constexpr CharT kEmpty = CharT();
  std::unique_ptr<CharT[]> buffer_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

using Secret = BasicSecret<char>;
using Secret16 = BasicSecret<char16_t>;

// A secret made from a plain string that is wiped on the way, for values
// that an interface hands out as plain strings.
template <typename CharT>
BasicSecret<CharT> TakeSecret(std::basic_string<CharT>&& text) {
  BasicSecret<CharT> secret{std::basic_string_view<CharT>(text)};
  WipeString(text);
  return secret;
}

}  // namespace quenlor::platform

#endif  // QUENLOR_PLATFORM_SECRET_SECRET_H_
