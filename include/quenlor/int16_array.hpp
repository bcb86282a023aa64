// The array of 16-bit signed integers that CharToDBCSExt writes into.
//
// It behaves like the platform's safe array: it may be unallocated, it may
// have more than one dimension, and each dimension has a lower bound that can
// be any 32-bit value. CharToDBCSExt writes existing elements in place and
// never resizes it.
//
// Int16ArrayRef is a non-owning view with the same shape; the COM-style
// boundary builds one over a SAFEARRAY so that both paths share one encoder.
#ifndef QUENLOR_INT16_ARRAY_HPP_
#define QUENLOR_INT16_ARRAY_HPP_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "quenlor/export.hpp"

namespace quenlor {

struct Int16ArrayRef {
  // 0 means unallocated; data is then null.
  uint16_t dimensions = 0;
  // Lower bound and element count of the first dimension. Only meaningful
  // when dimensions == 1.
  int32_t lower_bound = 0;
  uint32_t count = 0;
  int16_t* data = nullptr;
};

class QUENLOR_API Int16Array {
 public:
  // An unallocated array.
  Int16Array() = default;
  // A one-dimensional array of `count` zeros whose first element has index
  // `lower_bound`.
  explicit Int16Array(uint32_t count, int32_t lower_bound = 0);
  // An array with one (count, lower bound) pair per dimension.
  static Int16Array WithBounds(std::vector<std::pair<uint32_t, int32_t>> bounds);

  bool allocated() const { return !bounds_.empty(); }
  uint16_t dimensions() const { return static_cast<uint16_t>(bounds_.size()); }
  // Bounds of the first dimension. REQUIRES: allocated().
  int32_t lower_bound() const { return bounds_[0].second; }
  int64_t upper_bound() const {
    return static_cast<int64_t>(bounds_[0].second) + bounds_[0].first - 1;
  }
  // Total number of elements over all dimensions.
  size_t size() const { return data_.size(); }

  // Element by its index (lower_bound() ... upper_bound()) in a one-dimensional
  // array. REQUIRES: the index is in range.
  int16_t& operator[](int64_t index) { return data_[index - lower_bound()]; }
  int16_t operator[](int64_t index) const { return data_[index - lower_bound()]; }

  // Element by position counted from the first element (position 0).
  int16_t* data() { return data_.data(); }
  const int16_t* data() const { return data_.data(); }

  Int16ArrayRef ref();
  operator Int16ArrayRef() { return ref(); }  // NOLINT: a view, by design

 private:
  std::vector<std::pair<uint32_t, int32_t>> bounds_;  // (count, lower bound)
  std::vector<int16_t> data_;
};

}  // namespace quenlor

#endif  // QUENLOR_INT16_ARRAY_HPP_
