/*
 * Registers the Python classes Validation and TrainOptions, then hands the module on to
 * createAxmModelClass for AxmModel. The order matters: AxmModel's methods use TrainOptions() as a
 * default argument, and pybind11 can only convert that default once TrainOptions is a registered
 * class. TrainOptions' two batch counts go through checked setters, while its other fields are
 * plain read-write attributes.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumora/automl/model/TrainOptions.h"
#include "lumora/automl/model/ValidationOptions.h"
#include "lumora/automl/model/python/AxmModelClass.h"
#include "lumora/automl/model/python/Bindings.h"
#include "lumora/dataset/loading/DatasetShuffleConfig.h"

namespace py = pybind11;

namespace lumora::automl::python {

namespace {

using axm::TrainOptions;
using axm::ValidationOptions;

void createValidationBindings(py::module_& module) {
  // Python names differ from the fields: interval is stored as steps_per_validation and
  // use_sparse_inference as sparse_validation, by position in the aggregate.
  py::class_<ValidationOptions>(module, "Validation",
                                "A validation file with the metrics to compute on it.")
      .def(py::init([](std::string filename, std::vector<std::string> metrics,
                       std::optional<uint32_t> interval, bool use_sparse_inference) {
             return ValidationOptions{std::move(filename), std::move(metrics), interval,
                                      use_sparse_inference};
           }),
           py::arg("filename"), py::arg("metrics"), py::arg("interval") = py::none(),
           py::arg("use_sparse_inference") = false,
           "interval is the number of batches between validations; without it validation "
           "happens after each epoch. use_sparse_inference makes validation use sparse "
           "inference.")
      .def_readonly("filename", &ValidationOptions::filename)
      .def_readonly("metrics", &ValidationOptions::metrics)
      .def_readonly("steps_per_validation", &ValidationOptions::steps_per_validation)
      .def_readonly("sparse_validation", &ValidationOptions::sparse_validation);
}

/// A property setter of one of the two batch counts, refusing 0 and values past 32 bits.
auto checkedCountSetter(std::optional<uint64_t> TrainOptions::*field, const char* name) {
  // Captures the member pointer and the name; None clears the field without any check.
  return [field, name](TrainOptions& options, std::optional<uint64_t> value) {
    if (value) {
      TrainOptions::checkedCount(*value, name);
    }
    // Reached only when the check passed, so a refused value leaves the old one in place.
    options.*field = value;
  };
}

void createTrainOptionsBindings(py::module_& module) {
  // batch_size and max_in_memory_batches are the only fields with checked setters; the others take
  // any value their type converts to.
  py::class_<TrainOptions>(module, "TrainOptions", "Settings of one AutoML training run.")
      .def(py::init<>(), "All optional settings absent, a fresh shuffle seed.")
      .def_property(
          "batch_size", [](const TrainOptions& options) { return options.batch_size; },
          checkedCountSetter(&TrainOptions::batch_size, "batch_size"))
      .def_property(
          "max_in_memory_batches",
          [](const TrainOptions& options) { return options.max_in_memory_batches; },
          checkedCountSetter(&TrainOptions::max_in_memory_batches, "max_in_memory_batches"))
      .def_readwrite("steps_per_validation", &TrainOptions::steps_per_validation)
      .def_readwrite("sparse_validation", &TrainOptions::sparse_validation)
      .def_readwrite("verbose", &TrainOptions::verbose)
      .def_readwrite("logging_interval", &TrainOptions::logging_interval)
      // The getter refers into this object (and keeps it alive); assigning copies the values.
      .def_property(
          "shuffle_config",
          [](TrainOptions& options) -> dataset::DatasetShuffleConfig& {
            // Hands out a reference into options; with reference_internal the Python object keeps
            // the TrainOptions alive, and edits through it change options itself.
            return options.shuffle_config;
          },
          [](TrainOptions& options, const dataset::DatasetShuffleConfig& config) {
            // Assignment copies the config, so later edits to the assigned object do not reach
            // options.
            options.shuffle_config = config;
          },
          py::return_value_policy::reference_internal);
}

}  // namespace

// Called once per module; the two option classes must exist before AxmModel's defaults are
// converted.
void createAxmModelBindings(py::module_& module) {
  createValidationBindings(module);
  createTrainOptionsBindings(module);
  createAxmModelClass(module);
}

}  // namespace lumora::automl::python
