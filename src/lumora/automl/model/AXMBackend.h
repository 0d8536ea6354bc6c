#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lumora/automl/model/BackendOutput.h"
#include "lumora/automl/model/TrainOptions.h"
#include "lumora/dataset/blocks/Explanation.h"
#include "lumora/dataset/sources/DataSource.h"
#include "lumora/dataset/views/MapSampleRef.h"
#include "lumora/engine/train/DistributedComm.h"
#include "lumora/engine/train/Trainer.h"
#include "lumora/engine/train/callbacks/Callback.h"

namespace lumora::automl::data {
class DataType;
class TabularDatasetFactory;
}  // namespace lumora::automl::data

namespace lumora::automl::cold_start {
class ColdStartMetaData;
}  // namespace lumora::automl::cold_start

namespace lumora::dataset::mach {
class MachIndex;
}  // namespace lumora::dataset::mach

namespace lumora::tarn::nn::model {
class Model;
}  // namespace lumora::tarn::nn::model

namespace lumora::automl::axm {

/// Column name -> data type of an AutoML table, ordered by name.
using DataTypeMap = std::map<std::string, std::shared_ptr<data::DataType>>;
/// A class given by id or by name.
using Label = std::variant<uint32_t, std::string>;
/// (source sample, target sample) pairs of the association operations.
using SampleAssociations = std::vector<std::pair<dataset::MapInput, dataset::MapInput>>;
/// (sample, label id) pairs of `upvote`.
using SampleUpvotes = std::vector<std::pair<dataset::MapInput, uint32_t>>;
using MetricNames = std::vector<std::string>;
using Callbacks = std::vector<tarn::train::callbacks::CallbackPtr>;
using InterruptCheck = tarn::train::Trainer::InterruptCheck;

/**
 * The `std::runtime_error` a backend raises for an operation it does not offer: "Method '" +
 * `method_name` + "' is not supported for this type of model.".
 */
std::runtime_error methodNotSupported(const std::string& method_name);

/**
 * The interface of the AutoML backends. The front class owns exactly one backend and reaches
 * every operation of the model through it; the Python class exposes each operation as a method.
 * A backend implements what makes sense for its kind of model; every other operation keeps the
 * default here, which refuses the call (`methodNotSupported`, naming the operation as users
 * know it) and changes nothing, so one Python class can front every backend.
 *
 * `train`, `evaluate`, `predict` and `predictBatch` have no default. `getDataProcessor` returns
 * an empty pointer by default and `setOutputSparsity` fails with "Method not supported for the
 * model". Operations that train or evaluate take the interrupt check their trainer runs after
 * every batch (empty for none). The base holds no state and writes nothing into saved files.
 */
class AXMBackend {
 public:
  virtual BackendOutput train(const dataset::DataSourcePtr& data, float learning_rate,
                              uint32_t epochs, const MetricNames& train_metrics,
                              const dataset::DataSourcePtr& val_data,
                              const MetricNames& val_metrics, const Callbacks& callbacks,
                              TrainOptions options, const tarn::train::DistributedCommPtr& comm,
                              const InterruptCheck& interrupt_check) = 0;

  virtual BackendOutput trainBatch(const dataset::MapInputBatch& batch, float learning_rate,
                                   const MetricNames& metrics);

  virtual void setOutputSparsity(float sparsity, bool rebuild_hash_tables);

  virtual BackendOutput evaluate(const dataset::DataSourcePtr& data, const MetricNames& metrics,
                                 bool sparse_inference, bool verbose,
                                 std::optional<uint32_t> top_k,
                                 const InterruptCheck& interrupt_check) = 0;

  virtual BackendOutput predict(const dataset::MapInput& sample, bool sparse_inference,
                                bool return_predicted_class, std::optional<uint32_t> top_k) = 0;

  virtual BackendOutput predictBatch(const dataset::MapInputBatch& samples, bool sparse_inference,
                                     bool return_predicted_class,
                                     std::optional<uint32_t> top_k) = 0;

  virtual BackendOutput outputCorrectness(const dataset::MapInputBatch& samples,
                                          const std::vector<uint32_t>& labels,
                                          bool sparse_inference,
                                          std::optional<uint32_t> num_hashes);

  virtual std::shared_ptr<tarn::nn::model::Model> getModel();

  virtual void setModel(const std::shared_ptr<tarn::nn::model::Model>& model);

  /// Returns when the model can be trained distributed, fails otherwise.
  virtual void verifyCanDistribute();

  virtual std::vector<dataset::Explanation> explain(const dataset::MapInput& sample,
                                                    const std::optional<Label>& target_class);

  virtual BackendOutput coldStart(const dataset::DataSourcePtr& data,
                                  const std::vector<std::string>& strong_column_names,
                                  const std::vector<std::string>& weak_column_names,
                                  float learning_rate, uint32_t epochs,
                                  const MetricNames& train_metrics,
                                  const dataset::DataSourcePtr& val_data,
                                  const MetricNames& val_metrics, const Callbacks& callbacks,
                                  TrainOptions options,
                                  const tarn::train::DistributedCommPtr& comm,
                                  const InterruptCheck& interrupt_check);

  virtual BackendOutput embeddingRepresentation(const dataset::MapInput& sample);

  virtual BackendOutput getEntityEmbedding(const Label& label);

  virtual std::string className(uint32_t class_id);

  /// The backend's dataset factory; empty by default.
  virtual std::shared_ptr<data::TabularDatasetFactory> getDataProcessor();

  virtual DataTypeMap dataTypes();

  virtual std::shared_ptr<cold_start::ColdStartMetaData> getColdStartMetaData();

  virtual void indexNodes(const dataset::DataSourcePtr& source);

  virtual void clearGraph();

  virtual void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval);

  virtual void introduceDocuments(const dataset::DataSourcePtr& data_source,
                                  const std::vector<std::string>& strong_column_names,
                                  const std::vector<std::string>& weak_column_names,
                                  std::optional<uint32_t> num_buckets_to_sample,
                                  uint32_t num_random_hashes, bool fast_approximation,
                                  bool verbose, const InterruptCheck& interrupt_check);

  virtual void introduceDocument(const dataset::MapInput& document,
                                 const std::vector<std::string>& strong_column_names,
                                 const std::vector<std::string>& weak_column_names,
                                 const Label& label,
                                 std::optional<uint32_t> num_buckets_to_sample,
                                 uint32_t num_random_hashes);

  virtual void introduceLabel(const dataset::MapInputBatch& input_batch, const Label& label,
                              std::optional<uint32_t> num_buckets_to_sample,
                              uint32_t num_random_hashes);

  virtual void forget(const Label& label);

  virtual void clearIndex();

  virtual BackendOutput trainWithHashes(const dataset::MapInputBatch& batch, float learning_rate,
                                        const MetricNames& metrics);

  virtual BackendOutput predictHashes(const dataset::MapInput& sample, bool sparse_inference,
                                      bool force_non_empty, std::optional<uint32_t> num_hashes);

  virtual BackendOutput predictHashesBatch(const dataset::MapInputBatch& samples,
                                           bool sparse_inference, bool force_non_empty,
                                           std::optional<uint32_t> num_hashes);

  virtual void associate(const SampleAssociations& source_target_samples, uint32_t n_buckets,
                         uint32_t n_association_samples, uint32_t n_balancing_samples,
                         float learning_rate, uint32_t epochs);

  virtual void upvote(const SampleUpvotes& source_target_samples, uint32_t n_upvote_samples,
                      uint32_t n_balancing_samples, float learning_rate, uint32_t epochs);

  virtual BackendOutput associateTrainDataSource(
      const dataset::DataSourcePtr& balancing_data,
      const SampleAssociations& source_target_samples, uint32_t n_buckets,
      uint32_t n_association_samples, float learning_rate, uint32_t epochs,
      const MetricNames& metrics, TrainOptions options, const InterruptCheck& interrupt_check);

  virtual BackendOutput associateColdStartDataSource(
      const dataset::DataSourcePtr& balancing_data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const SampleAssociations& source_target_samples, uint32_t n_buckets,
      uint32_t n_association_samples, float learning_rate, uint32_t epochs,
      const MetricNames& metrics, TrainOptions options, const InterruptCheck& interrupt_check);

  virtual void enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc);

  virtual std::shared_ptr<dataset::mach::MachIndex> getIndex();

  virtual void setIndex(const std::shared_ptr<dataset::mach::MachIndex>& index);

  virtual void setMachSamplingThreshold(float threshold);

  virtual ~AXMBackend() = default;
};

}  // namespace lumora::automl::axm
