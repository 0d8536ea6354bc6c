#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/dataset/blocks/Explanation.h"
#include "lumora/dataset/views/MapSampleRef.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/nn/model/rca.h"

namespace lumora::dataset {
class DatasetLoader;
class TabularFeaturizer;
}  // namespace lumora::dataset

namespace lumora::tarn::nn::model {
class Model;
}  // namespace lumora::tarn::nn::model

/**
 * What the classifier backends do around their `Classifier`: turning one Python sample into
 * model input and turning root-cause gradients into explanations.
 */
namespace lumora::automl::axm::utils {

/// @throws std::invalid_argument "Input column name '<name>' not found in data_types."
void throwUnknownInputColumn(const std::string& name);

/**
 * The sample featurized by `featurizer` (the unlabelled featurizer of a dataset factory), as one
 * one-row tensor per model input, with the featurizer's dimensions.
 * @throws the featurizer's errors and those of `nn::convertVectors`
 */
tarn::nn::TensorList featurizeSample(dataset::TabularFeaturizer& featurizer,
                                     const dataset::MapInput& sample);

/**
 * `featurizeSample` after checking that every column of `sample` is a key of `data_types` (any
 * map keyed by column name), before anything is featurized.
 * @throws std::invalid_argument "Input column name '<name>' not found in data_types."
 */
template <class DataTypes>
tarn::nn::TensorList featurizeInputSample(const DataTypes& data_types,
                                          dataset::TabularFeaturizer& featurizer,
                                          const dataset::MapInput& sample) {
  for (const auto& column : sample) {
    if (data_types.find(column.first) == data_types.end()) {
      throwUnknownInputColumn(column.first);
    }
  }
  return featurizeSample(featurizer, sample);
}

/**
 * The factory's unlabelled featurization of `sample` after checking its columns against the
 * factory's data_types.
 * @throws std::invalid_argument "Input column name '<name>' not found in data_types."
 */
tarn::nn::TensorList featurizeInputSample(data::TabularDatasetFactory& factory,
                                          const dataset::MapInput& sample);

/// The factory's loader of validation data (not shuffled), or null without `val_data`.
std::unique_ptr<dataset::DatasetLoader> validationLoader(data::TabularDatasetFactory& factory,
                                                         const dataset::DataSourcePtr& val_data);

/**
 * One training step of `model` on the rows of `batch`, featurized with their labels by
 * `factory`: a forward and backward pass, then a parameter update at `learning_rate`.
 */
void trainOnBatch(data::TabularDatasetFactory& factory, tarn::nn::model::Model& model,
                  const dataset::MapInputBatch& batch, float learning_rate);

/**
 * Refuses distributed training of a model whose factory tracks temporal history (each worker
 * would keep its own history).
 * @throws std::invalid_argument "AXM with temporal relationships cannot be trained in a
 *         distributed setting."
 */
void verifyNoTemporalTracking(const data::TabularDatasetFactory& factory);

/// The label blocks of one label group of a dataset factory.
using LabelBlocks = std::vector<std::shared_ptr<dataset::Block>>;

/**
 * A new dataset factory (see `TabularDatasetFactory`) whose one label column is `target`, with
 * one label group per entry of `label_groups`, in order, and these other arguments.
 * @throws the factory constructor's errors
 */
std::shared_ptr<data::TabularDatasetFactory> makeTabularDatasetFactory(
    data::ColumnDataTypes data_types,
    const data::UserTemporalRelationships& temporal_tracking_relationships,
    const std::vector<LabelBlocks>& label_groups, const std::string& target,
    const data::TabularOptions& options, bool force_parallel);

/**
 * One explanation per nonzero gradient, by decreasing absolute gradient (equal ones in input
 * order): the feature at the gradient's index (the row's feature id, or its position for a
 * dense row) explained by `featurizer`, with percentage_significance = gradient / Σ|gradient|
 * × 100, signed.
 * @throws std::invalid_argument "The model has not learned enough to give explanations. Try
 *         decreasing the learning rate." when there is no gradient or all are 0
 * @throws std::out_of_range for a feature index the sample's featurization did not produce
 */
std::vector<dataset::Explanation> explanationsFromGradients(
    const tarn::nn::model::RcaInputGradients& gradients, const dataset::MapInput& sample,
    dataset::TabularFeaturizer& featurizer);

}  // namespace lumora::automl::axm::utils
