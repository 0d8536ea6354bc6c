#pragma once

#include <utility>

#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/model/RlhfSampler.h"
#include "lumora/automl/model/TabularBackendArgs.h"
#include "lumora/automl/model/TabularClassifierBackend.h"
#include "lumora/dataset/mach/MachBlock.h"
#include "lumora/engine/train/metrics/Metric.h"

namespace lumora::tarn::nn::ops {
class FullyConnected;
}  // namespace lumora::tarn::nn::ops

namespace lumora::automl::axm {

/**
 * Rewrites the document-retrieval preset into the options when "vellum" (boolean) is set:
 * "embedding_dimension" 2048, "extreme_output_dim" 50000, "extreme_num_hashes" 8, "use_tanh",
 * "rlhf" true and "hidden_bias", "output_bias" false, replacing the caller's values; the tabular
 * input_dim becomes 50000, the model's input dimension. Returns whether the preset applied.
 */
bool applyVellumPreset(ParameterMap& options, data::TabularOptions& tabular_options);

/// How often a document's rows put a bucket among their top buckets, and their summed scores.
struct BucketVote {
  uint32_t bucket;
  uint32_t count;
  float score;
};

/// The votes of one document, one entry per distinct bucket.
using DocumentVotes = std::vector<BucketVote>;

/// Adds the `k` highest (activation, bucket) pairs of `row` to `votes`.
void addRowVotes(const TarnVector& row, uint32_t k, DocumentVotes& votes);

/**
 * @throws std::invalid_argument the messages of `topHashesForDoc` for `k` below the index's
 *         hashes per entity or above its buckets, and for `num_random_hashes` above its hashes
 */
void checkBucketSampling(const dataset::mach::MachIndex& index, uint32_t k,
                         uint32_t num_random_hashes);

/**
 * The buckets of a new document from the votes of its rows' top-k lists: buckets by count, then
 * score, descending; with k above the hashes per entity h, the first k re-sorted by bucket load
 * (entities in the bucket) ascending first. The first h − num_random_hashes of them, then
 * num_random_hashes buckets drawn uniformly (a generator seeded from `nextRandomSeed`).
 * @throws std::invalid_argument as `checkBucketSampling`
 */
std::vector<uint32_t> topHashesForDoc(const dataset::mach::MachIndex& index, DocumentVotes votes,
                                      uint32_t k, uint32_t num_random_hashes);

/**
 * The extreme classification backend: every entity id owns `extreme_num_hashes` buckets of a
 * shared `MachIndex`, the network (sigmoid output of one neuron per bucket, binary cross-entropy)
 * predicts buckets, and entities are scored back from the bucket activations. Entities can be
 * introduced from what the network predicts for their text, forgotten and cleared; feedback
 * (associate, upvote) trains on synthetic samples mixed with stored balancing samples
 * (`RlhfSampler`).
 *
 * The label block, the output layer's neuron index and the metrics share one index object;
 * after every change of the index or of the sampling threshold the output layer samples the
 * index's non-empty buckets exactly while their fraction is at most the threshold.
 *
 * Options read, in this order: "vellum" (boolean), "extreme_output_dim" (integer; n_target_classes
 * below 5000, else n_target_classes / 25), "extreme_num_hashes" (integer, 7), "freeze_hash_tables"
 * (boolean, true), the network options of `buildModel`, "force_parallel" (boolean, false),
 * "mach_sampling_threshold" (float, 0.01), "rlhf" (boolean, false), then "rlhf_balancing_docs"
 * (int, 1000) and "rlhf_balancing_samples_per_doc" (int, 10).
 *
 * Saved body (registered as "lumora::automl::axm::AXMMachClassifier", class version 5): the
 * library version text, the classifier, the label block, the two dataset factories, the decode
 * parameters (u32, u32), the sampling threshold (f32), then 1 byte (1 = no sampler, 0 = a sampler
 * follows) and the sampler.
 *
 * One call at a time; featurization, forward passes, decoding and training parallelise inside.
 */
class AXMMachClassifier final : public TabularClassifierBackend {
 public:
  static constexpr uint32_t kVersion = 5;
  /// Rows per batch of document introduction.
  static constexpr uint32_t kDocumentBatchSize = 2048;
  /// Samples per batch of feedback training.
  static constexpr uint32_t kTeachBatchSize = 200;
  /// Rows read from the training data for the balancing store.
  static constexpr uint32_t kBalancingRows = 10000;

  /**
   * @throws std::invalid_argument "Option 'integer_target=True' must be specified when using
   *         extreme classification options." without integer_target; for badly typed options,
   *         a model whose last op is no fully connected layer of one neuron per bucket, and the
   *         errors of the network, the index and the factories
   */
  AXMMachClassifier(const TabularBackendArgs& args,
                    const std::shared_ptr<data::CategoricalDataType>& target_type,
                    uint32_t n_target_classes, bool integer_target);

  /// (entity, score) pairs, best first. @throws std::invalid_argument see `predictBatch`
  BackendOutput predict(const dataset::MapInput& sample, bool sparse_inference,
                        bool return_predicted_class, std::optional<uint32_t> top_k) final;

  /**
   * Per sample the at most k best entities of the `num_buckets_to_eval` top non-empty buckets
   * (k = top_k, else the default of `setDecodeParams`).
   * @throws std::invalid_argument with return_predicted_class, and for a top_k above the number
   *         of entities
   */
  BackendOutput predictBatch(const dataset::MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k) final;

  /**
   * Per sample, how many buckets of its label's entity are among its predicted non-empty buckets.
   * @throws std::invalid_argument when the counts of labels and samples differ, and "Invalid
   *         entity in index: <label>." for a label the index does not hold
   */
  BackendOutput outputCorrectness(const dataset::MapInputBatch& samples,
                                  const std::vector<uint32_t>& labels, bool sparse_inference,
                                  std::optional<uint32_t> num_hashes) final;

  /// `verifyCanSetModel`, the last-op check, then the swap and the sampling-strategy update.
  void setModel(const std::shared_ptr<tarn::nn::model::Model>& model) final;

  /// The mean over the input dimension of the summed output weight rows of the entity's buckets.
  BackendOutput getEntityEmbedding(const Label& label) final;

  void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) final;

  void introduceDocuments(const dataset::DataSourcePtr& data_source,
                          const std::vector<std::string>& strong_column_names,
                          const std::vector<std::string>& weak_column_names,
                          std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                          bool fast_approximation, bool verbose,
                          const InterruptCheck& interrupt_check) final;

  void introduceDocument(const dataset::MapInput& document,
                         const std::vector<std::string>& strong_column_names,
                         const std::vector<std::string>& weak_column_names, const Label& label,
                         std::optional<uint32_t> num_buckets_to_sample,
                         uint32_t num_random_hashes) final;

  void introduceLabel(const dataset::MapInputBatch& input_batch, const Label& label,
                      std::optional<uint32_t> num_buckets_to_sample,
                      uint32_t num_random_hashes) final;

  void forget(const Label& label) final;

  void clearIndex() final;

  BackendOutput trainWithHashes(const dataset::MapInputBatch& batch, float learning_rate,
                                const MetricNames& metrics) final;

  BackendOutput predictHashes(const dataset::MapInput& sample, bool sparse_inference,
                              bool force_non_empty, std::optional<uint32_t> num_hashes) final;

  BackendOutput predictHashesBatch(const dataset::MapInputBatch& samples, bool sparse_inference,
                                   bool force_non_empty, std::optional<uint32_t> num_hashes) final;

  void associate(const SampleAssociations& source_target_samples, uint32_t n_buckets,
                 uint32_t n_association_samples, uint32_t n_balancing_samples, float learning_rate,
                 uint32_t epochs) final;

  void upvote(const SampleUpvotes& source_target_samples, uint32_t n_upvote_samples,
              uint32_t n_balancing_samples, float learning_rate, uint32_t epochs) final;

  BackendOutput associateTrainDataSource(const dataset::DataSourcePtr& balancing_data,
                                         const SampleAssociations& source_target_samples,
                                         uint32_t n_buckets, uint32_t n_association_samples,
                                         float learning_rate, uint32_t epochs,
                                         const MetricNames& metrics, TrainOptions options,
                                         const InterruptCheck& interrupt_check) final;

  BackendOutput associateColdStartDataSource(const dataset::DataSourcePtr& balancing_data,
                                             const std::vector<std::string>& strong_column_names,
                                             const std::vector<std::string>& weak_column_names,
                                             const SampleAssociations& source_target_samples,
                                             uint32_t n_buckets, uint32_t n_association_samples,
                                             float learning_rate, uint32_t epochs,
                                             const MetricNames& metrics, TrainOptions options,
                                             const InterruptCheck& interrupt_check) final;

  /// @throws std::invalid_argument for 0 samples per document on a model without a sampler
  void enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc) final;

  std::shared_ptr<dataset::mach::MachIndex> getIndex() final;

  void setIndex(const std::shared_ptr<dataset::mach::MachIndex>& index) final;

  void setMachSamplingThreshold(float threshold) final;

  /**
   * The metrics named as precision@k, recall@k (entities), hash_precision@k, hash_recall@k
   * (buckets) or loss, keyed by `prefix` + name.
   * @throws std::invalid_argument for a model of another shape and for other names
   */
  tarn::train::metrics::MetricMap getMetrics(const MetricNames& names, const std::string& prefix);

  /// Per row the predicted buckets, best first (see `predictHashes`).
  std::vector<std::vector<uint32_t>> predictBuckets(const tarn::nn::TensorList& inputs,
                                                    bool sparse_inference, bool force_non_empty,
                                                    std::optional<uint32_t> num_hashes);

  /// The name of the single text input column that documents are introduced through.
  std::string textColumnForDocumentIntroduction() const;

  const std::optional<RlhfSampler>& rlhfSampler() const { return rlhf_sampler_; }
  float machSamplingThreshold() const { return mach_sampling_threshold_; }

  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

  /**
   * Reads the saved body after checking the class version; counts are checked against the bytes
   * left, and the factories, the label block and the model must fit together.
   * @throws std::runtime_error "Unable to load AXMMachClassifier: …" for a corrupted body
   */
  void load(cereal::BinaryInputArchive& archive, uint32_t version);

 private:
  friend class cereal::access;
  AXMMachClassifier() = default;  // for loading

  using Associations = std::vector<std::pair<dataset::MapInput, std::vector<uint32_t>>>;

  const std::shared_ptr<dataset::mach::MachIndex>& index() const {
    return mach_label_block_->index();
  }

  const dataset::CategoricalBlock& labelBlock() const final { return *mach_label_block_; }

  /// Stores balancing samples of the training data when the model keeps them.
  void prepareTraining(const dataset::DataSourcePtr& data) final { addBalancingSamples(data); }

  /// `getMetrics`: training and evaluation use the metrics of extreme classification.
  std::optional<tarn::train::metrics::MetricMap> backendMetrics(const MetricNames& names,
                                                                const std::string& prefix) final;

  std::vector<std::vector<std::pair<uint32_t, double>>> decodeEntities(
      const tarn::nn::TensorList& inputs, bool sparse_inference, bool return_predicted_class,
      std::optional<uint32_t> top_k);

  void updateSamplingStrategy();

  void addBalancingSamples(const dataset::DataSourcePtr& source);

  Associations associationSamplesToHashes(const SampleAssociations& source_target_samples);

  void teach(const Associations& samples, uint32_t n_buckets, uint32_t n_samples,
             uint32_t n_balancing_samples, float learning_rate, uint32_t epochs);

  std::shared_ptr<dataset::mach::MachBlock> mach_label_block_;
  std::shared_ptr<data::TabularDatasetFactory> hashes_factory_;
  uint32_t default_top_k_to_return_ = 5;
  uint32_t num_buckets_to_eval_ = 25;
  float mach_sampling_threshold_ = 0.01F;
  std::optional<RlhfSampler> rlhf_sampler_;
};

/**
 * The fully connected op computing the last op of `model`, which must have `num_buckets`
 * neurons.
 * @throws std::invalid_argument otherwise
 */
std::shared_ptr<tarn::nn::ops::FullyConnected> bucketOutputOp(
    const std::shared_ptr<tarn::nn::model::Model>& model, uint32_t num_buckets);

}  // namespace lumora::automl::axm
