#pragma once

#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/automl/model/ModelBackend.h"
#include "lumora/automl/model/TabularBackendArgs.h"
#include "lumora/dataset/blocks/RegressionBinning.h"

namespace lumora::automl::axm {

/**
 * The backend of a table with a numerical target, predicting a number by classification over
 * bins: the target's declared range is cut into n_target_classes (default 100) equal bins, a
 * training row is labelled with its bin and the two bins on each side, and a prediction is the
 * centre of the bin with the highest activation.
 *
 * Options read, in this order: the network options of `buildModel`, "force_parallel" (false),
 * "freeze_hash_tables" (true; kept and saved, training does not freeze).
 *
 * Saved body (registered as "lumora::automl::axm::AXMRegression", class version 1): the library
 * version text, the model and the dataset factory (shared pointers), the binning (min, max,
 * bin_size as f32, num_bins u32) and freeze_hash_tables (1 byte).
 *
 * One call at a time; featurization and training parallelise inside.
 */
class AXMRegression final : public ModelBackend {
 public:
  static constexpr uint32_t kVersion = 1;
  static constexpr uint32_t kDefaultNumBins = 100;
  /// Bins labelled on each side of a target's own bin.
  static constexpr uint32_t kLabelRadius = 2;

  /**
   * @throws std::invalid_argument for a range that cannot be binned (min >= max, a bound that is
   *         not finite, 0 bins) before anything is allocated; badly typed options; the errors of
   *         building the network and the dataset factory
   */
  AXMRegression(const TabularBackendArgs& args,
                const std::shared_ptr<data::NumericalDataType>& target_type,
                std::optional<uint32_t> n_target_classes);

  /// The centre of the best bin, a float.
  BackendOutput predict(const dataset::MapInput& sample, bool sparse_inference,
                        bool return_predicted_class, std::optional<uint32_t> top_k) final;

  /// The centre of every row's best bin, a one-dimensional f32 array.
  BackendOutput predictBatch(const dataset::MapInputBatch& samples, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k) final;

  std::shared_ptr<data::TabularDatasetFactory> getDataProcessor() final { return factory_; }

  DataTypeMap dataTypes() final;

  const dataset::RegressionBinning& binning() const { return binning_; }
  bool freezeHashTables() const { return freeze_hash_tables_; }

  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

  /**
   * Reads the saved body after checking the class version; the binning must be valid and the
   * factory's label and input dimensions must match the model.
   * @throws std::runtime_error "Unable to load AXMRegression: …" for a corrupted body;
   *         `checkVersion`'s error for another class version
   */
  void load(cereal::BinaryInputArchive& archive, uint32_t version);

 private:
  friend class cereal::access;
  AXMRegression() = default;  // for loading

  LoaderPtr datasetLoader(
      const dataset::DataSourcePtr& data,
      const std::optional<dataset::DatasetShuffleConfig>& training_shuffle) final;

  std::shared_ptr<data::TabularDatasetFactory> factory_;
  dataset::RegressionBinning binning_;
  bool freeze_hash_tables_ = true;
};

}  // namespace lumora::automl::axm
