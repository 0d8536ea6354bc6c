/*
 * Binds the training and evaluation configurations to Python. A TrainConfig is built by its
 * factory from a learning rate and an epoch count, then refined by builder methods. Each builder
 * forwards to the native builder and returns its result as a new Python object. TrainConfig can
 * also report its epochs and rate, and pickles through the config's own stream format. EvalConfig
 * is built by its factory with no arguments, offers its own builders, and is handed to
 * with_validation by reference.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/engine/python/Bindings.h"
#include "lumora/engine/train/Callback.h"
#include "lumora/engine/train/EvalConfig.h"
#include "lumora/engine/train/TrainConfig.h"
#include "lumora/module/python/Pickle.h"

namespace py = pybind11;

namespace lumora::tarn::python {

namespace {

using DatasetList = std::vector<std::shared_ptr<dataset::InMemoryDataset>>;

// Attached only to the second with_validation overload, the one with separate label data; pybind11
// joins the docstrings of all overloads under the one Python name.
const char* const kWithValidationDoc = R"(
Add validation options to execute validation during training. Can be used to
configure input data and labels, frequency to validate and optionally saving
best model per a specified metric.

Args:
    validation_data (dataset.TarnDataset): 
        Input dataset for validation
    validation_label (dataset.TarnDataset): 
        Ground truth labels to use during validation
    eval_config (tarn.EvalConfig): 
        See EvalConfig.
    validation_frequency (int, optional): 
        Interval of updates (batches) to run validation and report
        metrics. Defaults to 0, which is no validation amidst
        training.
    save_best_per_metric (str, optional): 
        Whether to save best model based on validation. Needs
        with_save_parameters(...) configured.  Defaults to empty
        string, which implies no saving best model. Note that this requires the
        tracked metric to be configured via `with_metrics(...)`.
)";

}  // namespace

// Builders change the bound configuration and hand back a copy of it, so a chain works on
// successive copies.
void createTrainConfigBindings(py::module_& module) {
  // Shared-pointer holder, so a config returned by a builder becomes its own Python object owning
  // that copy.
  py::class_<TrainConfig, std::shared_ptr<TrainConfig>>(module, "TrainConfig")
      .def(py::init(&TrainConfig::makeConfig), py::arg("learning_rate"), py::arg("epochs"))
      .def(
          "with_metrics",
          [](TrainConfig& self, std::vector<std::string> metrics) {
            // The list arrives by value, already converted from Python, so moving it hands it on
            // without another copy.
            return self.withMetrics(std::move(metrics));
          },
          py::arg("metrics"))
      .def("silence", [](TrainConfig& self) { return self.silence(); })
      .def(
          "with_callbacks",
          [](TrainConfig& self, const std::vector<std::shared_ptr<Callback>>& callbacks) {
            // The config stores these shared pointers, so it and the script hold the same callback
            // objects.
            return self.withCallbacks(callbacks);
          },
          py::arg("callbacks"))
      .def(
          "with_validation",
          [](TrainConfig& self, const DatasetList& all_val_datasets, const EvalConfig& eval_config,
             uint32_t validation_frequency, const std::string& save_best_per_metric) {
            // First overload: one list holding the model's inputs and labels together. pybind11
            // tries it before the second, so a call that names validation_data and
            // validation_labels, or passes a dataset second, falls through to the second.
            return self.withValidation(all_val_datasets, eval_config, validation_frequency,
                                       save_best_per_metric);
          },
          py::arg("all_val_datasets"), py::arg("eval_config"), py::arg("validation_frequency") = 0,
          py::arg("save_best_per_metric") = "")
      .def(
          "with_validation",
          [](TrainConfig& self, const DatasetList& validation_data,
             const std::shared_ptr<dataset::InMemoryDataset>& validation_labels,
             const EvalConfig& eval_config, uint32_t validation_frequency,
             const std::string& save_best_per_metric) {
            // Second overload: a list of input datasets plus one label dataset.
            return self.withValidation(validation_data, validation_labels, eval_config,
                                       validation_frequency, save_best_per_metric);
          },
          py::arg("validation_data"), py::arg("validation_labels"), py::arg("eval_config"),
          py::arg("validation_frequency") = 0, py::arg("save_best_per_metric") = "",
          kWithValidationDoc)
      .def("num_epochs", &TrainConfig::epochs,
           "Returns the number of epochs a model with this TrainConfig will train for.")
      .def("learning_rate", &TrainConfig::learningRate,
           "Returns the learning rate a model with this TrainConfig will train with.")
      .def(getPickleFunction<TrainConfig>(
          [](const TrainConfig& config, std::ostream& out) { config.save(out); },
          [](std::istream& in) { return TrainConfig::load(in); }))
      .def(
          "with_log_loss_frequency",
          [](TrainConfig& self, uint32_t log_loss_frequency) {
            // The value reaches training through logLossFrequency; the distributed wrapper, for
            // one, logs on steps where train_steps mod f equals f − 1, and never for 0.
            return self.withLogLossFrequency(log_loss_frequency);
          },
          py::arg("log_loss_frequency"));

  // Default holder: Python owns each EvalConfig outright, and with_validation reads it by
  // reference.
  py::class_<EvalConfig>(module, "EvalConfig")
      .def(py::init(&EvalConfig::makeConfig))
      .def("enable_sparse_inference", [](EvalConfig& self) { return self.enableSparseInference(); })
      .def(
          "with_metrics",
          [](EvalConfig& self, std::vector<std::string> metrics) {
            // Moved on like TrainConfig's with_metrics, so the converted list is not copied again.
            return self.withMetrics(std::move(metrics));
          },
          py::arg("metrics"))
      .def("silence", [](EvalConfig& self) { return self.silence(); })
      .def("return_activations", [](EvalConfig& self) { return self.returnActivations(); });
}

}  // namespace lumora::tarn::python
