#pragma once

#include <istream>
#include <ostream>

#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/model/backend_common.h"

namespace lumora::automl::axm {

/**
 * The AutoML model: picks one backend from the description of a problem, times the main
 * operations into the process's telemetry histograms, and saves and loads the whole model as one
 * binary archive (also the pickled state).
 *
 * Saved form: the class version (u32, 2), the library version text, then the backend as a
 * polymorphic unique pointer (u32 id 0x80000001 with the backend's registered name, a presence
 * byte 1, the backend's class version and its body).
 *
 * Timed operations record their steady-clock duration in seconds only when they return; a call
 * that throws records nothing. Not thread-safe: one call at a time (the backend parallelises).
 */
class AXM {
 public:
  static constexpr uint32_t kVersion = 2;

  /**
   * A model over a table of typed columns: a graph classifier when the types hold one neighbours
   * and one node-id column, the extreme classifier for a categorical target with the option
   * "extreme_classification" (or "vellum"), the classifier for another categorical target, the
   * recurrent classifier for a sequence target and the regression for a numerical target.
   * Options read here: "contextual_columns", "input_dim" and "fhr", "extreme_classification" and
   * "vellum".
   * @throws std::invalid_argument for a target missing from data_types, graph column counts other
   *         than 0/0 or 1/1, a categorical or sequence target without n_target_classes, an
   *         unsupported target type and badly typed options
   */
  AXM(DataTypeMap data_types,
      const data::UserTemporalRelationships& temporal_tracking_relationships,
      const std::string& target, std::optional<uint32_t> n_target_classes, bool integer_target,
      const std::string& time_granularity, uint32_t lookahead, char delimiter,
      const std::optional<std::string>& model_config, const ParameterMap& options);

  /**
   * A query-reformulation model (`model_config` is the path of a stored index configuration).
   * @throws std::invalid_argument for an unknown dataset_size, bad "n_grams" and the errors of
   *         the configuration
   */
  AXM(const std::optional<std::string>& source_column, const std::string& target_column,
      const std::string& dataset_size, char delimiter,
      const std::optional<std::string>& model_config, const ParameterMap& options);

  /**
   * A model over a file format ("svm" in any letter case).
   * @throws std::invalid_argument "File format <file_format> is not supported." for another
   *         format
   */
  AXM(const std::string& file_format, uint32_t n_target_classes, uint32_t input_dim,
      const std::optional<std::string>& model_config, const ParameterMap& options);

  /// A model over a ready backend (never null).
  explicit AXM(std::unique_ptr<AXMBackend> backend);

  static std::shared_ptr<AXM> make(std::unique_ptr<AXMBackend> backend);

  AXM(const AXM&) = delete;
  AXM& operator=(const AXM&) = delete;

  /**
   * `AXMBackend::train`, timed as training. `train`, `trainBatch` and `coldStart` refuse a NaN,
   * infinite or negative `learning_rate` (std::invalid_argument) before touching the model.
   */
  BackendOutput train(const dataset::DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const MetricNames& train_metrics, const dataset::DataSourcePtr& val_data,
                      const MetricNames& val_metrics, const Callbacks& callbacks,
                      const TrainOptions& options, const tarn::train::DistributedCommPtr& comm,
                      const InterruptCheck& interrupt_check);

  /// `AXMBackend::trainBatch`, timed as training.
  BackendOutput trainBatch(const dataset::MapInputBatch& batch, float learning_rate,
                           const MetricNames& metrics);

  void setOutputSparsity(float sparsity, bool rebuild_hash_tables);

  /// `AXMBackend::evaluate`, timed as an evaluation.
  BackendOutput evaluate(const dataset::DataSourcePtr& data, const MetricNames& metrics,
                         bool sparse_inference, bool verbose, std::optional<uint32_t> top_k,
                         const InterruptCheck& interrupt_check);

  /// `AXMBackend::predict`, timed as a prediction.
  BackendOutput predict(const dataset::MapInput& sample, bool sparse_inference,
                        bool return_predicted_class, std::optional<uint32_t> top_k);

  /// `AXMBackend::predictBatch`, timed as one prediction per sample.
  BackendOutput predictBatch(const dataset::MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k);

  /// `AXMBackend::explain`, timed as an explanation.
  std::vector<dataset::Explanation> explain(const dataset::MapInput& sample,
                                            const std::optional<Label>& target_class);

  BackendOutput coldStart(const dataset::DataSourcePtr& data,
                          const std::vector<std::string>& strong_column_names,
                          const std::vector<std::string>& weak_column_names, float learning_rate,
                          uint32_t epochs, const MetricNames& train_metrics,
                          const dataset::DataSourcePtr& val_data, const MetricNames& val_metrics,
                          const Callbacks& callbacks, const TrainOptions& options,
                          const tarn::train::DistributedCommPtr& comm,
                          const InterruptCheck& interrupt_check);

  /// The dimension of every computation of the model: its inputs, then its computation order.
  std::vector<uint32_t> modelDims();

  /**
   * Writes the model without optimizer state to `filename`, replacing the file only once the
   * whole archive is written.
   * @throws std::runtime_error "Unable to open output file '<path>'"
   */
  void save(const std::string& filename);

  /// As `save`, with the optimizer state, so that training can resume from the file.
  void checkpoint(const std::string& filename);

  /**
   * @throws std::runtime_error "Unable to open input file '<path>'"; the errors of `loadStream`
   */
  static std::shared_ptr<AXM> load(const std::string& filename);

  /// Writes the archive; optimizer state goes with it as the last save or checkpoint chose.
  void saveStream(std::ostream& output) const;

  /**
   * Reads an archive written by `saveStream`, counts checked against the bytes left.
   * @throws std::invalid_argument (`checkVersion`) for another class version;
   *         std::runtime_error for truncated or corrupted input
   */
  static std::shared_ptr<AXM> loadStream(std::istream& input);

  AXMBackend& backend() { return *backend_; }

  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;
  void load(cereal::BinaryInputArchive& archive, uint32_t version);

 private:
  friend class cereal::access;
  AXM() = default;  // for loading

  void saveWithOptimizer(const std::string& filename, bool with_optimizer);

  std::unique_ptr<AXMBackend> backend_;
};

}  // namespace lumora::automl::axm
