#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace lumora::dataset {

/**
 * A line (or row) holding text that its field cannot take: no number where one belongs, a label
 * or id out of range, a value that is not finite. `index` is the line's position among the lines
 * handed to `Featurizer::featurize` (0 when thrown by a single-line parse or a block); the
 * dataset loader turns it into the record number of its source.
 */
class MalformedLine : public std::invalid_argument {
 public:
  MalformedLine(size_t index, const std::string& message)
      : std::invalid_argument(message), index_(index) {}

  size_t index() const { return index_; }

 private:
  size_t index_;
};

}  // namespace lumora::dataset
