#pragma once

#include "lumora/automl/model/ClassifierBackend.h"
#include "lumora/module/TarnVector.h"

namespace lumora::automl::axm {

/**
 * The backend of SVM-format data: each line holds the labels and the nonzero features of one
 * sample and is featurized as it is read, with no table, vocabulary or label block. A
 * `Classifier` trains and queries the default network (or one from a configuration file);
 * predictions take samples as maps from feature index to feature value, both as text.
 *
 * Options read, in this order: "freeze_hash_tables" (true), the network options of `buildModel`.
 *
 * Saved body (registered as "lumora::automl::axm::AXMSVMClassifier", class version 1): the
 * library version text and the classifier (a shared pointer).
 *
 * One call at a time; featurization and training parallelise inside.
 */
class AXMSVMClassifier final : public ClassifierBackend {
 public:
  static constexpr uint32_t kVersion = 1;

  /// @throws std::invalid_argument for badly typed options and the network's errors
  AXMSVMClassifier(uint32_t n_target_classes, uint32_t input_dim,
                   const std::optional<std::string>& model_config, const ParameterMap& options);

  /**
   * A loader of SVM-format lines straight from `source` (no CSV reading); a line with n labels
   * gives each the value 1/n. 2048 lines per read.
   */
  static std::unique_ptr<dataset::DatasetLoader> makeLoader(
      const dataset::DataSourcePtr& source, bool shuffle,
      const dataset::DatasetShuffleConfig& shuffle_config);

  /**
   * A sparse vector with one entry per map entry, in the map's order: the key read as an
   * unsigned 32-bit decimal id, the value as an f32.
   * @throws std::invalid_argument "invalid stoul argument" for a key that is not an unsigned
   *         decimal number (a sign or trailing text included), "invalid stof argument" for a
   *         value that is not a number (trailing text included), and "The value '<value>' of
   *         feature <key> is not a finite number." for NaN or an infinity
   * @throws std::out_of_range "stoul argument out of range" for a key above 4294967295, "stof
   *         argument out of range" for a value outside the f32 range
   */
  static TarnVector sampleToVector(const dataset::MapInput& sample);

  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

  /// @throws std::runtime_error for a corrupted body; `checkVersion`'s error for another version
  void load(cereal::BinaryInputArchive& archive, uint32_t version);

 private:
  friend class cereal::access;
  AXMSVMClassifier() = default;  // for loading

  /// The samples' vectors (see `sampleToVector`).
  tarn::nn::TensorList featurizeSample(const dataset::MapInput& sample) final;
  tarn::nn::TensorList featurizeBatch(const dataset::MapInputBatch& samples) final;
  bool readsTrainingDataFirst() const final { return true; }
  LoaderPtr datasetLoader(
      const dataset::DataSourcePtr& data,
      const std::optional<dataset::DatasetShuffleConfig>& training_shuffle) final;
};

}  // namespace lumora::automl::axm
