#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumora/dataset/sources/DataSource.h"

namespace lumora::dataset {

/**
 * Trampoline of `DataSource` for sources written in Python: each operation calls the Python
 * method of the same meaning (`next_batch`, `next_line`, `resource_name`, `restart`) on the
 * Python object, taking the interpreter lock first (re-entrantly). A missing method fails with
 * "Tried to call pure virtual function \"DataSource::<name>\""; a Python exception raised by the
 * method passes through unchanged.
 *
 * The class is bound with pybind11's smart holder, so a `std::shared_ptr` that native code takes
 * from a Python subclass keeps the Python object, and with it the overrides, alive.
 */
class PyDataSource : public DataSource, public pybind11::trampoline_self_life_support {
 public:
  using DataSource::DataSource;

  /**
   * The lines that `next_batch` returns. An empty list is refused with std::invalid_argument:
   * the readers would take it for the end and silently drop the lines after it.
   */
  std::optional<std::vector<std::string>> nextBatch(size_t target_batch_size) override {
    std::optional<std::vector<std::string>> lines = callNextBatch(target_batch_size);
    if (lines && lines->empty()) {
      throw std::invalid_argument(
          "next_batch returned an empty list: a DataSource returns None at the end of its data, "
          "never an empty list.");
    }
    return lines;
  }

  // The overrides name the base unqualified: it is the name the error message shows.
  std::optional<std::string> nextLine() override {
    PYBIND11_OVERRIDE_PURE_NAME(std::optional<std::string>, DataSource, "next_line", nextLine, );
  }

  std::string resourceName() const override {
    PYBIND11_OVERRIDE_PURE_NAME(std::string, DataSource, "resource_name", resourceName, );
  }

  void restart() override { PYBIND11_OVERRIDE_PURE_NAME(void, DataSource, "restart", restart, ); }

 private:
  std::optional<std::vector<std::string>> callNextBatch(size_t target_batch_size) {
    PYBIND11_OVERRIDE_PURE_NAME(std::optional<std::vector<std::string>>, DataSource, "next_batch",
                                nextBatch, target_batch_size);
  }
};

}  // namespace lumora::dataset
