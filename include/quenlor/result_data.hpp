// The rows a query selected, as plain data: the form in which an engine
// returns them and in which a client may hand its own rows to
// Recordset::OpenWith (recordset.hpp).
//
// A plain value that owns its names and values; one thread at a time.
#ifndef QUENLOR_RESULT_DATA_HPP_
#define QUENLOR_RESULT_DATA_HPP_

#include <string>
#include <vector>

#include "quenlor/value.hpp"

namespace quenlor {

// Column names and one vector of values per row, in delivery order.
struct ResultData {
  std::vector<std::u16string> columns;
  std::vector<std::vector<Value>> rows;
};

}  // namespace quenlor

#endif  // QUENLOR_RESULT_DATA_HPP_
