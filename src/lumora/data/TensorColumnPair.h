#pragma once

#include <optional>
#include <string>

namespace lumora::data {

/**
 * The columns of one tensor: a token column (or token-array column) giving the ids of each row
 * and, optionally, a decimal (array) column of the same row lengths giving their values; without
 * it every value is 1.
 */
struct TensorColumnPair {
  std::string indices_column;
  std::optional<std::string> values_column;
};

}  // namespace lumora::data
