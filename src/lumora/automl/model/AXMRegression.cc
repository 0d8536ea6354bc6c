/*
 * Predicts a numerical target as classification over equal-width bins of its declared range: the
 * constructor builds the binning, a network with one output per bin, and a tabular dataset factory
 * whose label block marks each row's bin and its neighbours. Prediction featurizes through the
 * factory, runs the model and returns the centre of the highest-activation bin. save writes the
 * model, factory, binning fields and flag; load reads them back in the same order, validates the
 * binning and checks that factory, model and bin count agree before swapping them in.
 */
#include "lumora/automl/model/AXMRegression.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lumora/automl/model/backend_loading.h"
#include "lumora/automl/model/backend_registration.h"
#include "lumora/automl/model/classifier_utils.h"
#include "lumora/automl/model/default_model.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/RegressionCategoricalBlock.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ModelArchive.h"
#include "lumora/engine/nn/tensor_arrays.h"
#include "lumora/module/VersionStamp.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::axm {

namespace {

// Passed to the loading helpers and corruptBackend so load errors name this backend.
constexpr const char* kClassName = "AXMRegression";

dataset::RegressionBinning binningOf(const data::NumericalDataType& target_type,
                                     uint32_t num_bins) {
  const auto min = static_cast<float>(target_type.range().first);
  const auto max = static_cast<float>(target_type.range().second);
  // An empty or reversed range, or no bins, would give NaN labels, wrapped bins or a division
  // by zero: refused here, before the network is allocated.
  if (!(min < max) || num_bins == 0) {
    throw std::invalid_argument(fmt::format(
        "A numerical target needs a range with min < max and at least one bin, but received "
        "range ({}, {}) and {} bins.",
        target_type.range().first, target_type.range().second, num_bins));
  }
  // E.g. range (0, 10) with 4 bins gives bin_size 2.5.
  const float bin_size = (max - min) / static_cast<float>(num_bins);
  return dataset::RegressionBinning(min, max, bin_size, num_bins);
}

}  // namespace

AXMRegression::AXMRegression(const TabularBackendArgs& args,
                             const std::shared_ptr<data::NumericalDataType>& target_type,
                             std::optional<uint32_t> n_target_classes) {
  // A given n_target_classes is the bin count and the model's output width; 0 is refused by
  // binningOf.
  const uint32_t num_bins = n_target_classes.value_or(kDefaultNumBins);
  // The binning comes first so a bad range throws before the network is built.
  binning_ = binningOf(*target_type, num_bins);

  model_ = buildModel(args.tabular_options.input_dim, num_bins, args.options, args.model_config,
                      /* sigmoid_bce= */ false, /* extra_label= */ false);

  // The label block normalizes its multi-bin labels only when the model's output is softmax.
  const bool normalize = hasSoftmaxOutput(model_);
  auto label_block =
      dataset::RegressionCategoricalBlock::make(args.target, binning_, kLabelRadius, normalize);

  const bool force_parallel = args.options.getBool("force_parallel", "boolean", false);
  factory_ = utils::makeTabularDatasetFactory(args.data_types, args.temporal_tracking_relationships,
                                              {{label_block}}, args.target, args.tabular_options,
                                              force_parallel);

  freeze_hash_tables_ = args.options.getBool("freeze_hash_tables", "boolean", true);
}

DatasetBackend::LoaderPtr AXMRegression::datasetLoader(
    const dataset::DataSourcePtr& data,
    const std::optional<dataset::DatasetShuffleConfig>& training_shuffle) {
  return factory_->getDatasetLoader(data, training_shuffle.has_value(), training_shuffle);
}

BackendOutput AXMRegression::predict(const dataset::MapInput& sample, bool sparse_inference,
                                     bool /* return_predicted_class */,
                                     std::optional<uint32_t> /* top_k */) {
  tarn::nn::TensorList inputs = utils::featurizeInputSample(*factory_, sample);
  const tarn::nn::TensorPtr output = model_->forward(inputs, sparse_inference).at(0);
  // The best output index is the bin; e.g. range (0, 10), 4 bins, best index 1 covers 2.5 to 5 and
  // returns its centre.
  return binning_.binCenter(output->getVector(0).getHighestActivationId());
}

BackendOutput AXMRegression::predictBatch(const dataset::MapInputBatch& samples,
                                          bool sparse_inference, bool /* return_predicted_class */,
                                          std::optional<uint32_t> /* top_k */) {
  tarn::nn::TensorArrays values;
  values.shape = {samples.size()};
  // An empty batch returns a zero-length array without featurizing or running the model.
  if (samples.empty()) {
    return values;
  }
  tarn::nn::TensorList inputs = factory_->featurizeInputBatch(samples);
  const tarn::nn::TensorPtr output = model_->forward(inputs, sparse_inference).at(0);
  // Sized by the rows the model returned.
  values.activations.resize(output->batchSize());
  for (uint32_t row = 0; row < output->batchSize(); row++) {
    values.activations[row] = binning_.binCenter(output->getVector(row).getHighestActivationId());
  }
  values.shape = {values.activations.size()};
  return values;
}

DataTypeMap AXMRegression::dataTypes() { return factory_->dataTypes(); }

void AXMRegression::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  versionStamp(archive, version, kVersion, "AXM_REGRESSION");
  archive(model_, factory_);
  // Binning fields go one by one in the order load reads them: min, max, bin_size, num_bins, then
  // the flag.
  archive(binning_.min, binning_.max, binning_.bin_size, binning_.num_bins, freeze_hash_tables_);
}

void AXMRegression::load(cereal::BinaryInputArchive& archive, uint32_t version) {
  versionStamp(archive, version, kVersion, "AXM_REGRESSION");
  ModelPtr model = loadOwnedModel(archive, kClassName);
  auto factory = loadOwnedObject<data::TabularDatasetFactory>(archive, kClassName,
                                                              "dataset factory");
  dataset::RegressionBinning binning;
  archive(binning.min, binning.max, binning.bin_size, binning.num_bins);
  const bool freeze_hash_tables = archive::loadBool(archive, kClassName, "freeze_hash_tables");
  // validate's error is turned into a corruption error, so a bad saved binning is reported like
  // any other corrupt body.
  try {
    binning.validate();
  } catch (const std::invalid_argument& error) {
    corruptBackend(kClassName, error.what());
  }
  // Predictions index bins by the model's output neurons: their counts must agree.
  if (model->outputs().size() != 1 || !factoryFeedsModel(*factory, *model) ||
      model->outputs().front()->dim() != binning.num_bins) {
    corruptBackend(kClassName, "the dataset factory, the binning and the model do not match.");
  }
  // Members are assigned only after every check, so a failed load leaves the object unchanged.
  binning_ = binning;
  freeze_hash_tables_ = freeze_hash_tables;
  model_ = std::move(model);
  factory_ = std::move(factory);
}

}  // namespace lumora::automl::axm

// Registers the class so polymorphic archives can save and load it by name.
LUMORA_REGISTER_VERSIONED_AXM_BACKEND(AXMRegression)
