#pragma once

#include "lumora/automl/data/RecurrentDatasetFactory.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/model/ModelBackend.h"
#include "lumora/automl/model/TabularBackendArgs.h"

namespace lumora::automl::axm {

/**
 * The backend of a table whose target is a sequence: it predicts the sequence one element at a
 * time. At each step the model scores every position-coded element id of the
 * `RecurrentDatasetFactory`; the best id of the current position becomes the next element and
 * is fed back into the sample, until "$EOS$" wins or max_length elements are out. Training and
 * evaluation run on the factory's per-step samples. No temporal tracking, sparse inference or
 * distributed training.
 *
 * Options read, in this order: "embedding_dimension" (integer, 512) and "use_tanh" (bool,
 * false) without a model configuration, then "freeze_hash_tables" (boolean, true).
 *
 * Saved body (registered as "lumora::automl::axm::AXMRecurrentClassifier", class version 1):
 * the library version text, the target type (polymorphic), the model and the factory (shared
 * pointers), freeze_hash_tables (1 byte) and an always absent decision threshold (1 byte, 1).
 *
 * One call at a time; featurization and the model parallelise inside.
 */
class AXMRecurrentClassifier final : public ModelBackend {
 public:
  static constexpr uint32_t kVersion = 1;

  /**
   * @throws std::invalid_argument "AXM does not support temporal tracking when doing recurrent
   *         classification." with temporal tracking; the factory's, the options' and the
   *         network's errors
   */
  AXMRecurrentClassifier(const TabularBackendArgs& args,
                         const std::shared_ptr<data::SequenceDataType>& target_type,
                         uint32_t n_target_classes);

  /// The predicted elements joined by the element delimiter, a string.
  BackendOutput predict(const dataset::MapInput& sample, bool sparse_inference,
                        bool return_predicted_class, std::optional<uint32_t> top_k) final;

  /// One string per sample; see `predictSequences`.
  BackendOutput predictBatch(const dataset::MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k) final;

  /**
   * The predicted sequence of every sample, in order. Each step runs only the samples that have
   * not yet ended (the inference featurization is stateless, so a finished row cannot change the
   * others), and a row is featurized once, its input then extended by each predicted element
   * (see `RecurrentDatasetFactory::growingInputs`): the result is that of featurizing and
   * running every row at every step.
   */
  std::vector<std::string> predictSequences(const dataset::MapInputBatch& samples);

  /// @throws std::invalid_argument: a sequence target cannot be trained distributed
  void verifyCanDistribute() final;

  const std::shared_ptr<data::RecurrentDatasetFactory>& datasetFactory() const {
    return factory_;
  }

  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

  /**
   * @throws std::runtime_error "Unable to load AXMRecurrentClassifier: …" for a corrupted body
   *         (the model must take the factory's input and give V × L outputs); `checkVersion`'s
   *         error for another class version
   */
  void load(cereal::BinaryInputArchive& archive, uint32_t version);

 private:
  friend class cereal::access;
  AXMRecurrentClassifier() = default;  // for loading

  /// @throws std::invalid_argument with sparse_inference, before anything is read or run
  void checkSparseInference(bool sparse_inference) const final;
  /// The first epoch with freeze_hash_tables.
  std::optional<uint32_t> freezeHashTablesEpoch() const final;
  LoaderPtr datasetLoader(
      const dataset::DataSourcePtr& data,
      const std::optional<dataset::DatasetShuffleConfig>& training_shuffle) final;

  std::string joinElements(const std::vector<std::string>& elements) const;

  std::shared_ptr<data::SequenceDataType> target_type_;
  std::shared_ptr<data::RecurrentDatasetFactory> factory_;
  bool freeze_hash_tables_ = true;
  std::optional<float> decision_threshold_;
};

}  // namespace lumora::automl::axm
