#pragma once

#include <utility>

#include "lumora/automl/model/backend_common.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/loading/InMemoryDataset.h"
#include "lumora/search/LshSearchIndex.h"

namespace lumora {
class ProgressBar;
}  // namespace lumora

namespace lumora::automl::axm {

/**
 * The backend that turns misspelt or badly formed queries into the correct queries it has seen.
 * No network is trained: every correct query (the target column) gets an id in a phrase
 * vocabulary, every text becomes a sparse vector of hashed character k-grams, and an LSH index
 * over MinHash signatures stores the vectors of the correct queries and, when the training data
 * has the source column, the vectors of the incorrect ones under the id of their correct query.
 * A query is answered by the ids colliding with it in the most tables, mapped back to phrases.
 *
 * Options read: "n_grams" (list of positive integers, default [3, 4]) and, with a model
 * configuration, the options its values refer to.
 *
 * Saved body (registered as "lumora::automl::axm::AXMQueryReformulation"; no library version
 * text and no class version): the index (byte 1, then the index's own form), the inference
 * featurizer and the vocabulary (shared pointers), the source column (byte 0 then the text, or
 * byte 1 when absent), the target column, the delimiter byte and the n-gram sizes (u64 count,
 * then u32 each).
 *
 * One call at a time; hashing, querying and featurization parallelise inside.
 */
class AXMQueryReformulation final : public AXMBackend {
 public:
  /// Batch size of training and evaluation when the options give none.
  static constexpr uint32_t kDefaultBatchSize = 10000;
  /// The column of the query text in the samples of `predict` and `predictBatch`.
  static constexpr const char* kPhraseColumn = "phrase";

  /// The index shape of a `dataset_size` preset.
  struct IndexPreset {
    uint32_t hashes_per_table;
    uint32_t num_tables;
    uint32_t range;
    uint32_t reservoir_size;
  };

  /**
   * @param model_config path of a stored configuration of the index (see `LshSearchIndex::make`);
   *                     when absent, the `dataset_size` preset is used
   * @throws std::invalid_argument for an unknown dataset_size, an "n_grams" option that is not a
   *         list of positive integers, and the errors of the configuration
   */
  AXMQueryReformulation(std::optional<std::string> source_column, std::string target_column,
                        const std::string& dataset_size, char delimiter,
                        const std::optional<std::string>& model_config,
                        const ParameterMap& options);

  /**
   * The preset of "small", "medium" or "large", in any letter case.
   * @throws std::invalid_argument "Invalid dataset_size parameter. Must be 'small', 'medium' or
   *         'large'." for any other text
   */
  static IndexPreset indexPreset(const std::string& dataset_size);

  /// Indexes the target column, then the source column (when configured and present) under it.
  BackendOutput train(const dataset::DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const MetricNames& train_metrics, const dataset::DataSourcePtr& val_data,
                      const MetricNames& val_metrics, const Callbacks& callbacks,
                      TrainOptions options, const tarn::train::DistributedCommPtr& comm,
                      const InterruptCheck& interrupt_check) final;

  /**
   * {"val_recall": [share of source rows whose target is among their top_k answers]}.
   * @throws std::invalid_argument without top_k, or without a configured source column that the
   *         data holds together with the target column
   */
  BackendOutput evaluate(const dataset::DataSourcePtr& data, const MetricNames& metrics,
                         bool sparse_inference, bool verbose, std::optional<uint32_t> top_k,
                         const InterruptCheck& interrupt_check) final;

  /// `predictBatch` of the one sample: lists of one list each.
  BackendOutput predict(const dataset::MapInput& sample, bool sparse_inference,
                        bool return_predicted_class, std::optional<uint32_t> top_k) final;

  /**
   * Per sample (its text under "phrase"), up to top_k known phrases by collisions, best first,
   * and their scores (collisions / tables).
   * @throws std::invalid_argument "top_k is a required argument for query reformulation."
   */
  BackendOutput predictBatch(const dataset::MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k) final;

  /**
   * Whether the header line of `source` holds `column`; the source is restarted.
   * @throws std::invalid_argument "File '<name>' is empty." when it has no line
   */
  bool containsColumn(const dataset::DataSourcePtr& source, const std::string& column) const;

  /**
   * The k-gram vectors of `column` and, batch for batch, the vocabulary ids of the target
   * column of the same rows (new targets get new ids).
   */
  std::pair<dataset::InMemoryDatasetPtr, dataset::InMemoryDatasetPtr> loadColumn(
      const dataset::DataSourcePtr& source, const std::string& column, uint32_t batch_size,
      bool verbose);

  /// Adds every batch of `phrases` under the first id of each row of `labels`.
  void indexDatasets(const dataset::InMemoryDataset& phrases,
                     const dataset::InMemoryDataset& labels, ProgressBar* bar);

  const std::vector<uint32_t>& nGrams() const { return n_grams_; }
  char delimiter() const { return delimiter_; }
  const std::optional<std::string>& sourceColumn() const { return source_column_; }
  const std::string& targetColumn() const { return target_column_; }

  void save(cereal::BinaryOutputArchive& archive) const;

  /// @throws std::runtime_error for a truncated or inconsistent body
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  AXMQueryReformulation() = default;  // for loading

  /// One hashed `TextBlock` of `n`-character grams per n-gram size, over `column`.
  dataset::BlockGroup ngramTextBlockGroup(const std::string& column) const;

  std::unique_ptr<search::LshSearchIndex> index_;
  std::shared_ptr<dataset::TabularFeaturizer> inference_featurizer_;
  dataset::ThreadSafeVocabularyPtr vocabulary_;
  std::optional<std::string> source_column_;
  std::string target_column_;
  std::vector<uint32_t> n_grams_ = {3, 4};
  char delimiter_ = ',';
};

}  // namespace lumora::automl::axm
