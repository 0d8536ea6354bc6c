/*
 * Helpers the classifier backends call around a dataset factory and a model: checking and
 * featurizing one input sample into one-row tensors, building the validation loader, running one
 * training step, refusing distributed training when temporal trackers exist, assembling a factory
 * from label groups, and turning root-cause gradients into ranked explanations. Featurizing for
 * prediction goes through the factory's unlabelled featurizer, and the column check on the sample
 * runs before the featurizer sees it. Explanations sort the gradients by magnitude and scale each
 * one by the sum of all magnitudes.
 */
#include "lumora/automl/model/classifier_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "lumora/dataset/featurizers/TabularFeaturizer.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/tensor_conversion.h"

namespace lumora::automl::axm::utils {

// Called by the featurizeInputSample template for the first column of the sample missing from
// data_types; it never returns.
void throwUnknownInputColumn(const std::string& name) {
  throw std::invalid_argument("Input column name '" + name + "' not found in data_types.");
}

tarn::nn::TensorList featurizeSample(dataset::TabularFeaturizer& featurizer,
                                     const dataset::MapInput& sample) {
  // The featurizer reads the sample through this view; convertVectors then turns its per-input
  // vectors into one-row tensors sized by getDimensions.
  dataset::MapSampleRef sample_ref(sample);
  return tarn::nn::convertVectors(featurizer.featurizeSample(sample_ref),
                                  featurizer.getDimensions());
}

tarn::nn::TensorList featurizeInputSample(data::TabularDatasetFactory& factory,
                                          const dataset::MapInput& sample) {
  // Forwards to the header template with the factory's data types and its unlabelled featurizer.
  return featurizeInputSample(factory.dataTypes(), *factory.unlabeledFeaturizer(), sample);
}

std::unique_ptr<dataset::DatasetLoader> validationLoader(data::TabularDatasetFactory& factory,
                                                         const dataset::DataSourcePtr& val_data) {
  // A null source means no validation, and callers get a null loader that they must check.
  if (val_data == nullptr) {
    return nullptr;
  }
  return factory.getDatasetLoader(val_data, /* training= */ false);
}

void trainOnBatch(data::TabularDatasetFactory& factory, tarn::nn::model::Model& model,
                  const dataset::MapInputBatch& batch, float learning_rate) {
  // Inputs and labels come from one featurization of the batch, so row i of each belongs to the
  // same sample.
  auto [inputs, labels] = factory.featurizeTrainingBatch(batch);
  // The backward pass must come first: updateParameters applies the gradients that this call
  // leaves in the model.
  model.trainOnBatch(inputs, labels);
  model.updateParameters(learning_rate);
}

void verifyNoTemporalTracking(const data::TabularDatasetFactory& factory) {
  const dataset::TemporalTrackers& temporal = factory.temporalState();
  // Trackers and tracked collections both count; only a factory with neither passes.
  if (temporal.numTrackers() + temporal.numCollections() > 0) {
    throw std::invalid_argument(
        "AXM with temporal relationships cannot be trained in a distributed setting.");
  }
}

std::shared_ptr<data::TabularDatasetFactory> makeTabularDatasetFactory(
    data::ColumnDataTypes data_types,
    const data::UserTemporalRelationships& temporal_tracking_relationships,
    const std::vector<LabelBlocks>& label_groups, const std::string& target,
    const data::TabularOptions& options, bool force_parallel) {
  // Each LabelBlocks vector becomes one BlockGroup in the same order, so group i of the factory is
  // label_groups[i].
  std::vector<dataset::BlockGroup> label_block_groups;
  label_block_groups.reserve(label_groups.size());
  for (const LabelBlocks& blocks : label_groups) {
    label_block_groups.emplace_back(blocks);
  }
  return data::TabularDatasetFactory::make(std::move(data_types), temporal_tracking_relationships,
                                           std::move(label_block_groups), {target}, options,
                                           force_parallel);
}

std::vector<dataset::Explanation> explanationsFromGradients(
    const tarn::nn::model::RcaInputGradients& gradients, const dataset::MapInput& sample,
    dataset::TabularFeaturizer& featurizer) {
  // Pairs each gradient with its feature id, so sorting moves both together.
  struct Contribution {
    float gradient;
    uint32_t feature;
  };
  std::vector<Contribution> contributions;
  contributions.reserve(gradients.gradients.size());
  float sum = 0;
  for (size_t i = 0; i < gradients.gradients.size(); i++) {
    // With indices the feature is the stored id, otherwise the gradient's position; for example
    // indices [7, 2] give features 7 and 2, and no indices give 0 and 1.
    const uint32_t feature =
        gradients.indices ? gradients.indices->at(i) : static_cast<uint32_t>(i);
    contributions.push_back({gradients.gradients[i], feature});
    sum += std::abs(gradients.gradients[i]);
  }
  // An empty row or all-zero gradients would leave nothing to divide by below.
  if (contributions.empty() || sum == 0) {
    throw std::invalid_argument(
        "The model has not learned enough to give explanations. Try decreasing the learning "
        "rate.");
  }
  // stable_sort keeps equal magnitudes in input order: gradients [0.5, -2, 0.5] come out as -2,
  // then the 0.5 at position 0, then the one at position 2.
  std::stable_sort(contributions.begin(), contributions.end(),
                   [](const Contribution& a, const Contribution& b) {
                     return std::abs(a.gradient) > std::abs(b.gradient);
                   });

  dataset::MapSampleRef sample_ref(sample);
  // Built once per sample; at() below throws std::out_of_range for a feature this featurization
  // did not produce.
  const dataset::SegmentFeatureMap features = featurizer.getSegmentFeatureMap(sample_ref);
  std::vector<dataset::Explanation> explanations;
  for (const Contribution& contribution : contributions) {
    // Zero gradients are skipped after sorting, so they get no explanation and add nothing to the
    // sum.
    if (contribution.gradient == 0) {
      continue;
    }
    dataset::Explanation explanation =
        featurizer.explainFeature(sample_ref, features.at(contribution.feature));
    // Signed, with absolute values summing to 100: gradients [3, -1] give a sum of 4 and
    // significances 75 and -25.
    explanation.percentage_significance = contribution.gradient / sum * 100;
    explanations.push_back(std::move(explanation));
  }
  return explanations;
}

}  // namespace lumora::automl::axm::utils
