#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumora/automl/data/DataType.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/automl/data/TabularOptions.h"
#include "lumora/dataset/featurizers/RecurrenceAugmentation.h"
#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/dataset/loading/DatasetShuffleConfig.h"
#include "lumora/dataset/sources/DataSource.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/MapSampleRef.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/module/TarnVector.h"

namespace lumora::automl::data {

/**
 * The data side of a model that predicts a sequence column one element at a time.
 *
 * Training and evaluation rows are expanded into one sample per element of the target sequence
 * (at most L = `max_length`, with "$EOS$" closing a shorter one): the sample of step p holds the
 * row's other columns plus the position-coded ids of elements 0 .. p-1 as input, and the id of
 * element p as its label. Element p with vocabulary id u has the position-coded id p × V + u,
 * where V = n_target_classes + 1 ("$EOS$" is uid 0), so labels live in a space of V × L ids.
 * Prediction featurizes a sample whose target cell holds the ids predicted so far, in decimal,
 * which lands in the same input segment as in training; a model output is read back one window
 * of V activations per step.
 *
 * The element vocabulary grows while labelled data are featurized (the augmentation is shared by
 * the factory and its labelled featurizer) and is read at prediction.
 *
 * Thread safety: one call at a time; featurization runs rows on the OpenMP threads.
 *
 * Saved (a cereal record, written behind a shared pointer by its owner): delimiter (1 byte),
 * target column (u64 length, bytes), target type (polymorphic `DataType` pointer), the
 * augmentation (exact-type pointer: u32 0x40000000, then the pointer id and, at its first
 * occurrence, the body), the labelled featurizer and the inference featurizer (exact-type
 * pointers). The labelled featurizer's augmentation is a back reference to the same object.
 */
class RecurrentDatasetFactory {
 public:
  /**
   * @param data_types       every column of the table, the target included
   * @param target_column    the sequence column
   * @param target_type      its type; its `max_length` is L
   * @param n_target_classes the number of distinct elements (V − 1)
   * @param options          the column delimiter and `input_dim`, the hash range of the input
   * @throws std::invalid_argument "AXM does not support categorical metadata when doing
   *         recurrent classification.", "Must provide max_length for target sequence.", for an
   *         `input_dim` of 0, an n_target_classes of 4294967295 or V × L above 4294967295, and
   *         the composer's errors.
   */
  RecurrentDatasetFactory(const ColumnDataTypes& data_types, std::string target_column,
                          std::shared_ptr<SequenceDataType> target_type, uint32_t n_target_classes,
                          const TabularOptions& options);

  static std::shared_ptr<RecurrentDatasetFactory> make(
      const ColumnDataTypes& data_types, std::string target_column,
      std::shared_ptr<SequenceDataType> target_type, uint32_t n_target_classes,
      const TabularOptions& options);

  /**
   * A loader of per-step samples over `source` (read as CSV records with the factory's
   * delimiter) through the labelled featurizer, 2048 lines per featurization call. Without a
   * shuffle config, 64000 buffered rows and a seed drawn now.
   */
  std::unique_ptr<dataset::DatasetLoader> getDatasetLoader(
      dataset::DataSourcePtr source, bool shuffle,
      std::optional<dataset::DatasetShuffleConfig> shuffle_config = std::nullopt);

  /// One one-row tensor of dimension `input_dim` (a missing column reads as "").
  tarn::nn::TensorList featurizeInput(const dataset::MapInput& sample);

  /// One tensor of one row per sample. @throws std::invalid_argument for no samples
  tarn::nn::TensorList featurizeInputBatch(const dataset::MapInputBatch& samples);

  /**
   * The position-coded id with the largest activation of step `step`'s window of a dense
   * output (the first of equal ones).
   * @throws std::invalid_argument for a sparse output or a window past its end
   */
  uint32_t elementIdAtStep(const TarnVector& output, uint32_t step) const;

  /// The element of a position-coded id, or "[UNSEEN CLASS]" when its uid is not assigned.
  std::string elementName(uint32_t element_id) const;

  /// Whether the id names "$EOS$".
  bool isEndOfSequence(uint32_t element_id) const;

  /**
   * Appends `element_id` in decimal to the sample's target cell (creating it when absent),
   * after the element delimiter when the cell is not empty.
   */
  void addPredictionToSample(dataset::MapInput& sample, uint32_t element_id) const;

  /**
   * The prediction inputs of `samples` as vectors that grow by one element per step, when every
   * target cell is empty or absent and the inference input ends with the plain element block of
   * the target column (as the factory builds it); otherwise none, and the samples must be
   * featurized again with their cells filled. Rows are featurized in parallel.
   * @throws the blocks' errors for a bad row
   */
  std::optional<std::vector<std::shared_ptr<dataset::SegmentedFeatureVector>>> growingInputs(
      const dataset::MapInputBatch& samples) const;

  /**
   * Adds `element_id` to a vector of `growingInputs`: the vector is then the one featurizing
   * the sample with the elements so far in its target cell gives.
   * @throws std::invalid_argument for an id outside the element block
   */
  void addPredictionToInput(dataset::SegmentedFeatureVector& input, uint32_t element_id) const;

  /**
   * One tensor of one row per vector, the `toTarnVector` of vectors of `growingInputs` (taken
   * over, not copied).
   * @throws std::invalid_argument for no vectors or ids outside the input
   */
  tarn::nn::TensorList growingInputBatch(std::vector<TarnVector>&& vectors) const;

  const std::string& targetColumn() const { return target_column_; }
  const std::shared_ptr<SequenceDataType>& targetType() const { return target_type_; }
  const std::shared_ptr<dataset::RecurrenceAugmentation>& augmentation() const {
    return augmentation_;
  }
  const std::shared_ptr<dataset::TabularFeaturizer>& labelledFeaturizer() const {
    return labelled_featurizer_;
  }
  const std::shared_ptr<dataset::TabularFeaturizer>& inferenceFeaturizer() const {
    return inference_featurizer_;
  }
  /// The hash range of the input vector, the model's input dimension.
  uint32_t inputDim() const { return inference_featurizer_->getDimensions().front(); }
  /// V × L, the model's output dimension.
  uint32_t outputDim() const { return labelled_featurizer_->getDimensions().back(); }

  void save(cereal::BinaryOutputArchive& archive) const;

  /**
   * @throws std::runtime_error for a truncated or corrupted record: a target type that is not a
   *         sequence with a max_length, a missing object, a labelled featurizer whose
   *         augmentation is not the saved one or whose label dimension is not V × L, or groups
   *         other than two labelled and one for inference. The factory is unchanged on failure.
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  RecurrentDatasetFactory() = default;  // for loading

  char delimiter_ = ',';
  std::string target_column_;
  std::shared_ptr<SequenceDataType> target_type_;
  std::shared_ptr<dataset::RecurrenceAugmentation> augmentation_;
  std::shared_ptr<dataset::TabularFeaturizer> labelled_featurizer_;
  std::shared_ptr<dataset::TabularFeaturizer> inference_featurizer_;
};

}  // namespace lumora::automl::data
