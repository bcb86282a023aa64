/*
 * Builds zero-filled 16-bit arrays from per-dimension counts and lower bounds, and lends them out
 * as non-owning views.
 */
#include "quenlor/int16_array.hpp"

#include <cstdint>
#include <stdexcept>

namespace quenlor {

Int16Array::Int16Array(uint32_t count, int32_t lower_bound)
    : bounds_{{count, lower_bound}}, data_(count, 0) {}

Int16Array Int16Array::WithBounds(std::vector<std::pair<uint32_t, int32_t>> bounds) {
  Int16Array array;
  size_t total = bounds.empty() ? 0 : 1;
  for (const auto& bound : bounds) {
    // Dividing first detects overflow before the product wraps; a zero count skips the division
    // and makes the total 0.
    if (bound.first != 0 && total > SIZE_MAX / bound.first) {
      throw std::length_error("Int16Array: too many elements");
    }
    total *= bound.first;
  }
  array.bounds_ = std::move(bounds);
  array.data_.assign(total, 0);
  return array;
}

// The view points into data_, so it must not outlive the array.
Int16ArrayRef Int16Array::ref() {
  Int16ArrayRef view;
  if (!allocated()) return view;
  view.dimensions = dimensions();
  view.lower_bound = bounds_[0].second;
  view.count = bounds_[0].first;
  view.data = data_.data();
  return view;
}

}  // namespace quenlor
