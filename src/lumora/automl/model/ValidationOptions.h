#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumora::automl::axm {

/**
 * A validation set-up as scripts describe it (Python `tarn.Validation`): a file, the metrics to
 * compute on it, how many training batches pass between validations (absent: after each epoch)
 * and whether validation uses sparse inference. A plain value; the caller turns it into the
 * arguments of a training call.
 */
struct ValidationOptions {
  std::string filename;
  std::vector<std::string> metrics;
  std::optional<uint32_t> steps_per_validation;
  bool sparse_validation = false;
};

}  // namespace lumora::automl::axm
