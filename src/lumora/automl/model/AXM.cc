/*
 * Implements the AXM facade. Each constructor chooses one AXMBackend, and every operation forwards
 * to that backend. Training entry points also check the learning rate, and train, trainBatch,
 * evaluate, predict, predictBatch and explain time themselves for telemetry. The tabular
 * constructor picks a graph, Mach, plain classifier, regression or recurrent backend from the
 * column types and the target's type. Other constructors make a query-reformulation or SVM
 * backend, or take a backend directly. Saving writes a version stamp and then the backend as a
 * polymorphic pointer through an atomic file write. Loading builds an empty AXM and fills its
 * backend from the archive.
 */
#include "lumora/automl/model/AXM.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/DataType.h"
#include "lumora/automl/model/AXMClassifier.h"
#include "lumora/automl/model/AXMGraphClassifier.h"
#include "lumora/automl/model/AXMMachClassifier.h"
#include "lumora/automl/model/AXMQueryReformulation.h"
#include "lumora/automl/model/AXMRecurrentClassifier.h"
#include "lumora/automl/model/AXMRegression.h"
#include "lumora/automl/model/AXMSVMClassifier.h"
#include "lumora/automl/model/TabularBackendArgs.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/module/VersionStamp.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/argument_checks.h"
#include "lumora/module/file_utils.h"
#include "lumora/module/telemetry/TelemetryClient.h"

// Declared before any archive of the class is instantiated below.
CEREAL_CLASS_VERSION(lumora::automl::axm::AXM, lumora::automl::axm::AXM::kVersion)

namespace lumora::automl::axm {

namespace {

/**
 * Measures the steady-clock time from construction to destruction and hands it, in seconds, to
 * `record` on a normal exit only: a call that throws is not a served request.
 */
template <class Record>
class TelemetryScope {
 public:
  // Stores how many exceptions are in flight at entry, so the destructor can tell a throw from a
  // normal return even when the scope sits inside code that is already unwinding.
  explicit TelemetryScope(Record record)
      : record_(std::move(record)),
        start_(std::chrono::steady_clock::now()),
        uncaught_at_start_(std::uncaught_exceptions()) {}

  ~TelemetryScope() {
    // A higher count than at construction means this scope is being left by a throw, so nothing is
    // recorded.
    if (std::uncaught_exceptions() > uncaught_at_start_) {
      return;
    }
    // A double-based duration counts seconds; for example, 1500 ms becomes 1.5.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    record_(elapsed.count());
  }

  // Copying is deleted so each timed call is recorded by exactly one scope.
  TelemetryScope(const TelemetryScope&) = delete;
  TelemetryScope& operator=(const TelemetryScope&) = delete;

 private:
  Record record_;
  std::chrono::steady_clock::time_point start_;
  int uncaught_at_start_;
};

// The tracker member is a template argument, so the returned lambda captures nothing and always
// calls that member on the global telemetry client.
template <void (telemetry::TelemetryClient::*track)(double)>
auto trackInto() {
  return [](double seconds) { (telemetry::globalTelemetryClient.*track)(seconds); };
}

data::TabularOptions tabularOptions(const ParameterMap& options,
                                    const std::string& time_granularity, uint32_t lookahead,
                                    char delimiter) {
  data::TabularOptions tabular;
  // contextual_columns defaults to false when the option is absent.
  tabular.contextual_columns = options.getBool("contextual_columns", "boolean", false);
  tabular.time_granularity = time_granularity;
  tabular.lookahead = lookahead;
  // input_dim keeps TabularOptions' own default unless "input_dim" is given; a present "fhr" then
  // overrides either.
  tabular.input_dim = options.getInteger("input_dim", "integer", tabular.input_dim);
  if (options.contains("fhr")) {
    tabular.input_dim = options.getInteger("fhr", "integer");
  }
  tabular.delimiter = delimiter;
  return tabular;
}

std::unique_ptr<AXMBackend> tabularBackend(
    const DataTypeMap& data_types,
    const data::UserTemporalRelationships& temporal_tracking_relationships,
    const std::string& target, std::optional<uint32_t> n_target_classes, bool integer_target,
    const data::TabularOptions& tabular_options, const std::optional<std::string>& model_config,
    const ParameterMap& options) {
  // The target must be a key of data_types, checked before any type inspection.
  auto target_entry = data_types.find(target);
  if (target_entry == data_types.end()) {
    throw std::invalid_argument("Target column provided was not found in data_types.");
  }

  uint32_t num_neighbors = 0;
  uint32_t num_node_ids = 0;
  // Counts neighbor and node-ID column types across all columns to decide whether this is a graph
  // problem.
  for (const auto& [column, type] : data_types) {
    num_neighbors += data::asNeighbors(type) != nullptr;
    num_node_ids += data::asNodeID(type) != nullptr;
  }
  // Graph mode needs exactly one of each. Mixed counts throw with both numbers, e.g. one neighbors
  // column and no node-ID column gives "found 1 neighbor data types and 0 node id data types".
  const bool is_graph = num_neighbors == 1 && num_node_ids == 1;
  if (!is_graph && (num_neighbors != 0 || num_node_ids != 0)) {
    throw std::invalid_argument(fmt::format(
        "Expected either 1 of both neighbor and node id data types (for a graph learning problem) "
        "or 0 of both (for a non-graph learning problem). Instead, found {} neighbor data types "
        "and {} node id data types.",
        num_neighbors, num_node_ids));
  }

  const data::DataTypePtr& target_type = target_entry->second;
  auto categorical = data::asCategorical(target_type);
  const bool is_numerical = data::asNumerical(target_type) != nullptr;
  const bool is_sequence = data::asSequence(target_type) != nullptr;
  // Checked before dispatch so every categorical or sequence branch below can dereference
  // n_target_classes.
  if ((categorical != nullptr || is_sequence) && !n_target_classes) {
    throw std::invalid_argument(
        "The number of target classes must be specified for categorical data.");
  }

  const TabularBackendArgs args{
      data_types, temporal_tracking_relationships, target, tabular_options, model_config, options};
  // A categorical target is tried first. A graph dataset gets the graph classifier, which takes
  // neither the temporal relationships nor the options. Otherwise "extreme_classification" or
  // "vellum" selects the Mach classifier, and the plain classifier is the default.
  if (categorical != nullptr) {
    if (is_graph) {
      return std::make_unique<AXMGraphClassifier>(data_types, target, *n_target_classes,
                                                  integer_target, tabular_options);
    }
    if (options.getBool("extreme_classification", "boolean", false) ||
        options.getBool("vellum", "boolean", false)) {
      return std::make_unique<AXMMachClassifier>(args, categorical, *n_target_classes,
                                                 integer_target);
    }
    return std::make_unique<AXMClassifier>(args, categorical, *n_target_classes, integer_target);
  }
  // Numerical and sequence targets have no graph backend, so with a graph dataset they reach the
  // error below; regression gets n_target_classes as given, possibly unset.
  if (is_numerical && !is_graph) {
    return std::make_unique<AXMRegression>(args, data::asNumerical(target_type), n_target_classes);
  }
  if (is_sequence && !is_graph) {
    return std::make_unique<AXMRecurrentClassifier>(args, data::asSequence(target_type),
                                                    *n_target_classes);
  }
  // For example, a numerical target on a graph dataset throws "Unsupported AXM configuration:
  // numerical target with a graph dataset."
  const char* kind = is_numerical  ? "numerical target"
                     : is_sequence ? "sequential target"
                                   : "non numeric/categorical/sequential target";
  throw std::invalid_argument(fmt::format("Unsupported AXM configuration: {}{}.", kind,
                                          is_graph ? " with a graph dataset" : ""));
}

}  // namespace

AXM::AXM(DataTypeMap data_types,
         const data::UserTemporalRelationships& temporal_tracking_relationships,
         const std::string& target, std::optional<uint32_t> n_target_classes, bool integer_target,
         const std::string& time_granularity, uint32_t lookahead, char delimiter,
         const std::optional<std::string>& model_config, const ParameterMap& options) {
  const data::TabularOptions tabular =
      tabularOptions(options, time_granularity, lookahead, delimiter);
  // If tabularBackend throws, the constructor throws with it and no AXM is made.
  backend_ = tabularBackend(data_types, temporal_tracking_relationships, target, n_target_classes,
                            integer_target, tabular, model_config, options);
}

// Query reformulation needs no data-type inspection and is built directly from its column names
// and size hint.
AXM::AXM(const std::optional<std::string>& source_column, const std::string& target_column,
         const std::string& dataset_size, char delimiter,
         const std::optional<std::string>& model_config, const ParameterMap& options)
    : backend_(std::make_unique<AXMQueryReformulation>(source_column, target_column, dataset_size,
                                                       delimiter, model_config, options)) {}

AXM::AXM(const std::string& file_format, uint32_t n_target_classes, uint32_t input_dim,
         const std::optional<std::string>& model_config, const ParameterMap& options) {
  // Lower-cased so "SVM" and "Svm" are both accepted; the error message quotes the string as
  // given.
  std::string lowered = file_format;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered != "svm") {
    throw std::invalid_argument("File format " + file_format + " is not supported.");
  }
  backend_ = std::make_unique<AXMSVMClassifier>(n_target_classes, input_dim, model_config, options);
}

// Rejects a null backend here so every later call can dereference backend_.
AXM::AXM(std::unique_ptr<AXMBackend> backend) : backend_(std::move(backend)) {
  if (backend_ == nullptr) {
    throw std::invalid_argument("AXM needs a backend.");
  }
}

std::shared_ptr<AXM> AXM::make(std::unique_ptr<AXMBackend> backend) {
  return std::make_shared<AXM>(std::move(backend));
}

BackendOutput AXM::train(const dataset::DataSourcePtr& data, float learning_rate, uint32_t epochs,
                         const MetricNames& train_metrics, const dataset::DataSourcePtr& val_data,
                         const MetricNames& val_metrics, const Callbacks& callbacks,
                         const TrainOptions& options, const tarn::train::DistributedCommPtr& comm,
                         const InterruptCheck& interrupt_check) {
  // The learning rate is checked before the telemetry scope opens, so a rejected rate records
  // nothing.
  checkLearningRate(learning_rate);
  TelemetryScope scope(trackInto<&telemetry::TelemetryClient::trackTraining>());
  return backend_->train(data, learning_rate, epochs, train_metrics, val_data, val_metrics,
                         callbacks, options, comm, interrupt_check);
}

BackendOutput AXM::trainBatch(const dataset::MapInputBatch& batch, float learning_rate,
                              const MetricNames& metrics) {
  checkLearningRate(learning_rate);
  TelemetryScope scope(trackInto<&telemetry::TelemetryClient::trackTraining>());
  return backend_->trainBatch(batch, learning_rate, metrics);
}

void AXM::setOutputSparsity(float sparsity, bool rebuild_hash_tables) {
  backend_->setOutputSparsity(sparsity, rebuild_hash_tables);
}

BackendOutput AXM::evaluate(const dataset::DataSourcePtr& data, const MetricNames& metrics,
                            bool sparse_inference, bool verbose, std::optional<uint32_t> top_k,
                            const InterruptCheck& interrupt_check) {
  TelemetryScope scope(trackInto<&telemetry::TelemetryClient::trackEvaluation>());
  return backend_->evaluate(data, metrics, sparse_inference, verbose, top_k, interrupt_check);
}

BackendOutput AXM::predict(const dataset::MapInput& sample, bool sparse_inference,
                           bool return_predicted_class, std::optional<uint32_t> top_k) {
  TelemetryScope scope(trackInto<&telemetry::TelemetryClient::trackPrediction>());
  return backend_->predict(sample, sparse_inference, return_predicted_class, top_k);
}

BackendOutput AXM::predictBatch(const dataset::MapInputBatch& samples, bool sparse_inference,
                                bool return_predicted_class, std::optional<uint32_t> top_k) {
  // The batch size is captured up front for the batch-prediction record, which takes both time and
  // count.
  const auto batch_size = static_cast<uint32_t>(samples.size());
  TelemetryScope scope([batch_size](double seconds) {
    telemetry::globalTelemetryClient.trackBatchPredictions(seconds, batch_size);
  });
  return backend_->predictBatch(samples, sparse_inference, return_predicted_class, top_k);
}

std::vector<dataset::Explanation> AXM::explain(const dataset::MapInput& sample,
                                               const std::optional<Label>& target_class) {
  TelemetryScope scope(trackInto<&telemetry::TelemetryClient::trackExplanation>());
  return backend_->explain(sample, target_class);
}

BackendOutput AXM::coldStart(const dataset::DataSourcePtr& data,
                             const std::vector<std::string>& strong_column_names,
                             const std::vector<std::string>& weak_column_names, float learning_rate,
                             uint32_t epochs, const MetricNames& train_metrics,
                             const dataset::DataSourcePtr& val_data, const MetricNames& val_metrics,
                             const Callbacks& callbacks, const TrainOptions& options,
                             const tarn::train::DistributedCommPtr& comm,
                             const InterruptCheck& interrupt_check) {
  // Unlike train, cold start opens no telemetry scope and forwards directly after the rate check.
  checkLearningRate(learning_rate);
  return backend_->coldStart(data, strong_column_names, weak_column_names, learning_rate, epochs,
                             train_metrics, val_data, val_metrics, callbacks, options, comm,
                             interrupt_check);
}

// Lists each input's dimension, then each computation's in computation order; for example, one
// input of 100000 and layers of 512 and 10 give [100000, 512, 10].
std::vector<uint32_t> AXM::modelDims() {
  const std::shared_ptr<tarn::nn::model::Model> model = backend_->getModel();
  std::vector<uint32_t> dims;
  for (const auto& input : model->inputs()) {
    dims.push_back(input->dim());
  }
  for (const auto& computation : model->computationOrder()) {
    dims.push_back(computation->dim());
  }
  return dims;
}

void AXM::saveWithOptimizer(const std::string& filename, bool with_optimizer) {
  // Query reformulation has no model, and so no optimizer state to keep or drop.
  if (dynamic_cast<const AXMQueryReformulation*>(backend_.get()) == nullptr) {
    backend_->getModel()->shouldSaveOptimizer(with_optimizer);
  }
  // The writer is handed to saveFileAtomically, which receives the whole serialized AXM through
  // saveStream.
  saveFileAtomically(filename, [this](std::ostream& out) { saveStream(out); });
}

// A plain save drops optimizer state; checkpoint keeps it so training can resume.
void AXM::save(const std::string& filename) { saveWithOptimizer(filename, false); }

void AXM::checkpoint(const std::string& filename) { saveWithOptimizer(filename, true); }

std::shared_ptr<AXM> AXM::load(const std::string& filename) {
  std::ifstream input = openInputFile(filename, std::ios::binary);
  return loadStream(input);
}

void AXM::saveStream(std::ostream& output) const { archive::saveBinary(*this, output); }

std::shared_ptr<AXM> AXM::loadStream(std::istream& input) {
  // Starts with an empty backend, which the archive fills.
  std::shared_ptr<AXM> axm(new AXM());
  archive::loadBinary(*axm, input);
  return axm;
}

void AXM::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  // The version stamp goes first and the backend after it; load must read them in this same order.
  versionStamp(archive, version, kVersion, "AXM_BASE");
  archive(backend_);
}

void AXM::load(cereal::BinaryInputArchive& archive, uint32_t version) {
  versionStamp(archive, version, kVersion, "AXM_BASE");
  // Restores the registered backend subclass that was saved, throwing on an unknown or unreadable
  // backend.
  backend_ = archive::loadPolymorphicUnique<AXMBackend>(archive, "AXM", "backend");
}

}  // namespace lumora::automl::axm
