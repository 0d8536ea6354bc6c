#pragma once

#include <stdexcept>
#include <string>

namespace lumora::dataset {

/** A lookup of a node that the stored graph does not hold. */
class GraphConstructionError : public std::runtime_error {
 public:
  explicit GraphConstructionError(const std::string& detail)
      : std::runtime_error("The model's stored graph is in an unexpected state: " + detail) {}
};

}  // namespace lumora::dataset
