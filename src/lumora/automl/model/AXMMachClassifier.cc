/*
 * Trains and queries an extreme classifier: each class is hashed into several output buckets by a
 * `MachIndex`, the network scores the buckets with sigmoid outputs, and the index decodes bucket
 * scores back into ranked classes. Two tabular factories share the row featurization: one yields
 * bucket labels plus raw entity ids for normal training, the other reads bucket ids straight from
 * the target cell for `trainWithHashes`. `updateSamplingStrategy` must run after every change of
 * model, index or threshold, because it swaps the output layer's neuron index between one driven
 * by the `MachIndex` and an autotuned one. Saving and loading follow one fixed field order, and
 * loading checks that factories, model and index agree before anything is replaced.
 */
#include "lumora/automl/model/AXMMachClassifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cmath>
#include <iostream>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "lumora/automl/data/ErrorMessages.h"
#include "lumora/automl/model/backend_loading.h"
#include "lumora/automl/model/backend_registration.h"
#include "lumora/automl/model/classifier_utils.h"
#include "lumora/automl/model/default_model.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/NumericalCategoricalBlock.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/layers/MachNeuronIndex.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/engine/train/metric_utils.h"
#include "lumora/engine/train/metrics/LossMetric.h"
#include "lumora/engine/train/metrics/MachPrecision.h"
#include "lumora/engine/train/metrics/MachRecall.h"
#include "lumora/engine/train/metrics/PrecisionAtK.h"
#include "lumora/engine/train/metrics/RecallAtK.h"
#include "lumora/module/Check.h"
#include "lumora/module/VersionStamp.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/argument_checks.h"
#include "lumora/module/parallel.h"

namespace lumora::automl::axm {

namespace {

constexpr const char* kClassName = "AXMMachClassifier";
// Network input size the preset writes into `tabular_options.input_dim`.
constexpr uint32_t kVellumInputDim = 50000;
// Entity labels carry entity ids themselves, so their dimension is the whole id range.
constexpr uint32_t kEntityLabelDim = std::numeric_limits<uint32_t>::max();

using dataset::mach::MachIndex;
using tarn::nn::ops::FullyConnected;

// Shared message for a requested result count above the number of entities the index holds.
std::string tooManyResults(uint64_t num_entities) {
  return fmt::format(
      "Cannot return more results than the model is trained to predict. Model currently can "
      "predict one of {} classes.",
      num_entities);
}

/**
 * Starts every bucket's output near the chance that a row's label holds that bucket: every bias
 * is shifted by ln(p / (1 - p)), p = num_hashes / num_buckets. From the sigmoid's midpoint, every
 * row's first steps pull nearly all outputs down together; the shared hidden layer learns that
 * common pull first and maps every input to about the same outputs, which then takes many epochs to
 * undo. A layer without biases, or one where every bucket is always labelled, is left as it is.
 */
void startAtBucketPrior(FullyConnected& output, uint32_t num_hashes, uint32_t num_buckets) {
  tarn::FullyConnectedLayer& layer = *output.kernel();
  // With `num_hashes >= num_buckets` the prior would reach 1 and the log ratio would not be
  // finite.
  if (!layer.useBias() || num_hashes >= num_buckets) {
    return;
  }
  const double prior = static_cast<double>(num_hashes) / num_buckets;
  // With 7 hashes over 1000 buckets, p = 0.007 and the shift is ln(0.007 / 0.993) ≈ -4.95, so each
  // output starts near sigmoid(-4.95) ≈ 0.007.
  const auto shift = static_cast<float>(std::log(prior / (1.0 - prior)));
  for (float& bias : layer.biases()) {
    bias += shift;
  }
}

}  // namespace

// Returns whether the preset was applied. Its values are written into the caller's copies with
// `set`, after the caller's options were taken and before any option is read, so every later read
// sees them.
bool applyVellumPreset(ParameterMap& options, data::TabularOptions& tabular_options) {
  if (!options.getBool("vellum", "boolean", false)) {
    return false;
  }
  options.set("embedding_dimension", 2048U);
  options.set("extreme_output_dim", 50000U);
  options.set("extreme_num_hashes", 8U);
  options.set("use_tanh", true);
  options.set("rlhf", true);
  // The default network refuses "use_bias"; both bias switches carry the preset instead.
  options.set("hidden_bias", false);
  options.set("output_bias", false);
  // The factory folds features into input_dim: it must be the network's input dimension.
  tabular_options.input_dim = kVellumInputDim;
  return true;
}

// The output must be the last op of the computation order, a `FullyConnected` whose width equals
// the bucket count. An empty order fails the same way as a wrong op, and the op is returned so
// callers can adjust its kernel.
std::shared_ptr<FullyConnected> bucketOutputOp(const std::shared_ptr<tarn::nn::model::Model>& model,
                                               uint32_t num_buckets) {
  std::vector<tarn::nn::OpPtr> ops = model->opComputationOrder();
  auto output = ops.empty() ? nullptr : std::dynamic_pointer_cast<FullyConnected>(ops.back());
  if (output == nullptr || output->dim() != num_buckets) {
    throw std::invalid_argument(fmt::format(
        "Extreme classification requires the last op of the model to be a FullyConnected op of "
        "dimension {} (the number of buckets).",
        num_buckets));
  }
  return output;
}

AXMMachClassifier::AXMMachClassifier(const TabularBackendArgs& args,
                                     const std::shared_ptr<data::CategoricalDataType>& target_type,
                                     uint32_t n_target_classes, bool integer_target) {
  const DataTypeMap& data_types = args.data_types;
  const data::UserTemporalRelationships& temporal_tracking_relationships =
      args.temporal_tracking_relationships;
  const std::string& target = args.target;
  const std::optional<std::string>& model_config = args.model_config;
  // The preset rewrites both: the backend works on its own copies.
  data::TabularOptions tabular_options = args.tabular_options;
  // `applyVellumPreset` must run before the first option is read below.
  ParameterMap options = args.options;
  applyVellumPreset(options, tabular_options);
  // No class at the start is fine (documents can be introduced later) when the buckets are
  // given; the default bucket count derives from the class count.
  LUMORA_CHECK_ARG(n_target_classes >= 1 || options.contains("extreme_output_dim"),
                   data::error_msg::sizeBelowOne("n_target_classes"));

  // Without "extreme_output_dim", fewer than 5000 classes get one bucket each; 100000 classes get
  // 100000 / 25 = 4000 buckets. With 0 classes, the check above has already demanded the option.
  const uint32_t num_buckets =
      options.getInteger("extreme_output_dim", "integer",
                         n_target_classes < 5000 ? n_target_classes : n_target_classes / 25);
  const uint32_t num_hashes = options.getInteger("extreme_num_hashes", "integer", 7);
  LUMORA_CHECK_ARG(num_buckets > 0, "extreme_output_dim must be greater than 0.");
  LUMORA_CHECK_ARG(num_hashes > 0, "extreme_num_hashes must be greater than 0.");
  const bool freeze_hash_tables = options.getBool("freeze_hash_tables", "boolean", true);

  // The network is built over sigmoid binary cross-entropy with a second label input, which is
  // where the entity labels of each row go.
  ModelPtr model = buildModel(tabular_options.input_dim, num_buckets, options, model_config,
                              /* sigmoid_bce= */ true, /* extra_label= */ true);
  std::shared_ptr<FullyConnected> output = bucketOutputOp(model, num_buckets);
  // The prior shift is applied only to the default network; a configured network keeps its own
  // biases.
  if (!model_config) {
    startAtBucketPrior(*output, num_hashes, num_buckets);
  }
  classifier_ = utils::Classifier::make(model, freeze_hash_tables);

  // Checked only after the network and classifier are built, so a text target still pays for
  // building them.
  if (!integer_target) {
    throw std::invalid_argument(
        "Option 'integer_target=True' must be specified when using extreme classification "
        "options.");
  }

  // The index is sized with the class count it starts with; classes can be added to it later.
  auto index = MachIndex::make(num_buckets, num_hashes, n_target_classes);
  mach_label_block_ = dataset::mach::MachBlock::make(target, index, target_type->delimiter());

  const bool force_parallel = options.getBool("force_parallel", "boolean", false);
  auto entity_label_block =
      dataset::NumericalCategoricalBlock::make(target, kEntityLabelDim, target_type->delimiter());
  // The label groups are ordered buckets first and entity ids second, which is the order of the
  // model's labels and what `load` checks.
  factory_ = utils::makeTabularDatasetFactory(data_types, temporal_tracking_relationships,
                                              {{mach_label_block_}, {entity_label_block}}, target,
                                              tabular_options, force_parallel);

  // The target cell of this factory lists bucket ids separated by spaces, each below
  // `num_buckets`.
  auto bucket_block = dataset::NumericalCategoricalBlock::make(target, num_buckets, ' ');
  hashes_factory_ = utils::makeTabularDatasetFactory(data_types, temporal_tracking_relationships,
                                                     {{bucket_block}}, target, tabular_options,
                                                     force_parallel);

  mach_sampling_threshold_ = options.getFloat("mach_sampling_threshold", "float", 0.01F);
  // Runs after the classifier and the label block exist, since it reads both the model and the
  // index.
  updateSamplingStrategy();

  if (options.getBool("rlhf", "boolean", false)) {
    const uint32_t num_docs = options.getInteger("rlhf_balancing_docs", "int", 1000);
    const uint32_t samples_per_doc =
        options.getInteger("rlhf_balancing_samples_per_doc", "int", 10);
    LUMORA_CHECK_ARG(samples_per_doc > 0, "rlhf_balancing_samples_per_doc must be greater than 0.");
    // Built only when "rlhf" is set, either directly or by the preset.
    rlhf_sampler_.emplace(num_docs, samples_per_doc);
  }
}

void AXMMachClassifier::updateSamplingStrategy() {
  auto output = bucketOutputOp(classifier_->model(), index()->outputRange());
  const std::shared_ptr<tarn::FullyConnectedLayer>& layer = output->kernel();
  const float sparsity = index()->sparsity();

  // A sparsity in (0, threshold] is low enough to let the index choose the active buckets: with
  // the threshold at 0.01, an index sparsity of 0.005 switches to the `MachNeuronIndex`, and 0.02
  // does not.
  if (sparsity > 0 && sparsity <= mach_sampling_threshold_) {
    output->setSparsity(sparsity, /* rebuild_hash_tables= */ false,
                        /* experimental_autotune= */ false);
    layer->setNeuronIndex(std::make_shared<tarn::nn::MachNeuronIndex>(index()));
    return;
  }
  // Above the threshold, a layer that never used the index is left untouched; only a layer that
  // did is given back an autotuned sparsity.
  if (std::dynamic_pointer_cast<tarn::nn::MachNeuronIndex>(layer->neuronIndex()) == nullptr) {
    return;
  }
  const uint32_t dim = output->dim();
  const float autotuned = autotuneOutputSparsity(dim);
  output->setSparsity(autotuned, /* rebuild_hash_tables= */ false,
                      /* experimental_autotune= */ false);
  // If autotuning yields no DWTA config, the layer keeps its current neuron index while taking the
  // new sparsity.
  if (auto config = tarn::DWTASamplingConfig::autotune(dim, autotuned, false)) {
    layer->setNeuronIndex(config->getNeuronIndex(dim, output->inputDim()));
  }
}

tarn::train::metrics::MetricMap AXMMachClassifier::getMetrics(const MetricNames& names,
                                                              const std::string& prefix) {
  namespace metrics = tarn::train::metrics;
  const ModelPtr& model = classifier_->model();
  // Two labels are required because precision and recall compare decoded entities against the
  // entity labels, and the hash metrics compare buckets against the bucket labels.
  LUMORA_CHECK_ARG(
      model->outputs().size() == 1 && model->labels().size() == 2 && model->losses().size() == 1,
      "Expected model to have single input, two labels, and one loss.");
  const tarn::nn::ComputationPtr& output = model->outputs().front();
  const tarn::nn::ComputationPtr& bucket_labels = model->labels().front();
  const tarn::nn::ComputationPtr& entity_labels = model->labels().back();

  // The patterns are compiled once per process and accept only k ≥ 1 without leading zeros, so
  // "precision@0" and "precision@01" both fall to the error branch.
  static const std::regex kPrecision(R"(precision@[1-9]\d*)");
  static const std::regex kRecall(R"(recall@[1-9]\d*)");
  static const std::regex kHashPrecision(R"(hash_precision@[1-9]\d*)");
  static const std::regex kHashRecall(R"(hash_recall@[1-9]\d*)");

  metrics::MetricMap result;
  for (const std::string& name : names) {
    metrics::MetricPtr metric;
    // Entity metrics decode each output through the index, looking at `num_buckets_to_eval_`
    // buckets.
    if (std::regex_match(name, kPrecision)) {
      metric = metrics::MachPrecision::make(index(), num_buckets_to_eval_, output, entity_labels,
                                            tarn::detail::parseTopK(name, 10, "MachPrecision"));
    } else if (std::regex_match(name, kRecall)) {
      metric = metrics::MachRecall::make(index(), num_buckets_to_eval_, output, entity_labels,
                                         tarn::detail::parseTopK(name, 7, "MachRecall"));
    } else if (std::regex_match(name, kHashPrecision)) {
      // Hash metrics score the raw bucket outputs against the bucket labels, with no decoding.
      metric = metrics::PrecisionAtK::make(output, bucket_labels,
                                           tarn::detail::parseTopK(name, 15, "PrecisionAtK"));
    } else if (std::regex_match(name, kHashRecall)) {
      metric = metrics::RecallAtK::make(output, bucket_labels,
                                        tarn::detail::parseTopK(name, 12, "RecallAtK"));
    } else if (name == "loss") {
      metric = metrics::LossMetric::make(model->losses().front());
    } else {
      throw std::invalid_argument("Invalid metric '" + name +
                                  "'. Please use precision@k, recall@k, or loss.");
    }
    // The map key carries the prefix; a repeated name replaces the earlier metric under the same
    // key.
    result[prefix + name] = std::move(metric);
  }
  return result;
}

std::optional<tarn::train::metrics::MetricMap> AXMMachClassifier::backendMetrics(
    const MetricNames& names, const std::string& prefix) {
  return getMetrics(names, prefix);
}

BackendOutput AXMMachClassifier::trainWithHashes(const dataset::MapInputBatch& batch,
                                                 float learning_rate, const MetricNames& metrics) {
  checkLearningRate(learning_rate);
  // `inputs` and `labels` come from the bucket-id factory, so `labels` holds only the bucket
  // labels.
  auto [inputs, labels] = hashes_factory_->featurizeTrainingBatch(batch);
  const uint32_t batch_size = inputs.front()->batchSize();
  // The model expects an entity label as well, so each row gets one active entity slot, id 0 with
  // weight 1, making the label list two long.
  auto entity_labels = tarn::nn::Tensor::sparse(batch_size, kEntityLabelDim, 1);
  for (uint32_t row = 0; row < batch_size; row++) {
    TarnVector& vector = entity_labels->getVector(row);
    vector.active_neurons[0] = 0;
    vector.activations[0] = 1.0F;
  }
  labels.push_back(std::move(entity_labels));
  const ModelPtr& model = classifier_->model();
  // One forward and backward pass, followed by one parameter step at `learning_rate`.
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
  return std::monostate{};
}

std::vector<EntityScores> AXMMachClassifier::decodeEntities(const tarn::nn::TensorList& inputs,
                                                            bool sparse_inference,
                                                            bool return_predicted_class,
                                                            std::optional<uint32_t> top_k) {
  LUMORA_CHECK_ARG(!return_predicted_class,
                   "AXM Extreme Classification does not support the return_predicted_class flag.");
  tarn::nn::TensorPtr output = classifier_->model()->forward(inputs, sparse_inference).front();
  const MachIndex& mach_index = *index();
  if (top_k) {
    // Only an explicit `top_k` is checked here; the default was already checked when it was set.
    LUMORA_CHECK_ARG(mach_index.numEntities() >= *top_k, tooManyResults(mach_index.numEntities()));
  }
  const uint32_t k = top_k.value_or(default_top_k_to_return_);
  std::vector<EntityScores> results(output->batchSize());
  // Each row is decoded into its own slot of `results`, so the parallel rows never write the same
  // element.
  parallelFor(0, output->batchSize(), [&](int64_t row) {
    results[row] = mach_index.decode(output->getVector(row), k, num_buckets_to_eval_);
  });
  return results;
}

BackendOutput AXMMachClassifier::predict(const dataset::MapInput& sample, bool sparse_inference,
                                         bool return_predicted_class,
                                         std::optional<uint32_t> top_k) {
  tarn::nn::TensorList inputs = featurizeSample(sample);
  // A single sample is decoded as a batch of one and its only row is returned.
  return std::move(decodeEntities(inputs, sparse_inference, return_predicted_class, top_k).front());
}

BackendOutput AXMMachClassifier::predictBatch(const dataset::MapInputBatch& samples,
                                              bool sparse_inference, bool return_predicted_class,
                                              std::optional<uint32_t> top_k) {
  return decodeEntities(featurizeBatch(samples), sparse_inference, return_predicted_class, top_k);
}

std::vector<std::vector<uint32_t>> AXMMachClassifier::predictBuckets(
    const tarn::nn::TensorList& inputs, bool sparse_inference, bool force_non_empty,
    std::optional<uint32_t> num_hashes) {
  const MachIndex& mach_index = *index();
  // Defaults to the index's hash count, so a caller asking for nothing special gets as many
  // buckets as each entity is hashed into.
  const uint32_t k = num_hashes.value_or(mach_index.numHashes());
  LUMORA_CHECK_ARG(k > 0, "num_hashes must be greater than 0.");
  tarn::nn::TensorPtr output = classifier_->model()->forward(inputs, sparse_inference).front();
  std::vector<std::vector<uint32_t>> buckets(output->batchSize());
  parallelFor(0, output->batchSize(), [&](int64_t row) {
    const TarnVector& vector = output->getVector(row);
    TopKActivationsQueue top =
        force_non_empty ? mach_index.topKNonemptyBuckets(vector, k) : vector.topKNeurons(k);
    std::vector<uint32_t>& result = buckets[row];
    result.resize(top.size());
    // Slots are filled from the back, so the first element popped lands last and the result runs
    // opposite to pop order.
    for (auto slot = result.rbegin(); slot != result.rend(); ++slot) {
      *slot = top.top().second;
      top.pop();
    }
  });
  return buckets;
}

BackendOutput AXMMachClassifier::predictHashes(const dataset::MapInput& sample,
                                               bool sparse_inference, bool force_non_empty,
                                               std::optional<uint32_t> num_hashes) {
  tarn::nn::TensorList inputs = featurizeSample(sample);
  return std::move(predictBuckets(inputs, sparse_inference, force_non_empty, num_hashes).front());
}

BackendOutput AXMMachClassifier::predictHashesBatch(const dataset::MapInputBatch& samples,
                                                    bool sparse_inference, bool force_non_empty,
                                                    std::optional<uint32_t> num_hashes) {
  return predictBuckets(featurizeBatch(samples), sparse_inference, force_non_empty, num_hashes);
}

BackendOutput AXMMachClassifier::outputCorrectness(const dataset::MapInputBatch& samples,
                                                   const std::vector<uint32_t>& labels,
                                                   bool sparse_inference,
                                                   std::optional<uint32_t> num_hashes) {
  LUMORA_CHECK_ARG(labels.size() == samples.size(),
                   fmt::format("Expected one label per sample, but received {} labels for {} "
                               "samples.",
                               labels.size(), samples.size()));
  std::vector<std::vector<uint32_t>> buckets =
      predictBuckets(featurizeBatch(samples), sparse_inference,
                     /* force_non_empty= */ true, num_hashes);
  const MachIndex& mach_index = *index();
  std::vector<uint32_t> correct(samples.size(), 0);
  parallelFor(0, static_cast<int64_t>(samples.size()), [&](int64_t i) {
    // The entity's hashes are deduplicated so a bucket that two hashes share counts once: hashes
    // {3, 7, 3} against predicted {7, 3, 9} count 2, so each result lies between 0 and the number
    // of distinct hashes.
    std::vector<uint32_t> entity_hashes = mach_index.getEntityHashes(labels[i]);
    std::sort(entity_hashes.begin(), entity_hashes.end());
    entity_hashes.erase(std::unique(entity_hashes.begin(), entity_hashes.end()),
                        entity_hashes.end());
    for (uint32_t bucket : entity_hashes) {
      correct[i] += std::find(buckets[i].begin(), buckets[i].end(), bucket) != buckets[i].end();
    }
  });
  return correct;
}

void AXMMachClassifier::setModel(const std::shared_ptr<tarn::nn::model::Model>& model) {
  // Both checks run before the swap, so a rejected model leaves the current one in place.
  verifyCanSetModel(classifier_->model(), model);
  bucketOutputOp(model, index()->outputRange());
  classifier_->setModel(model);
  // The new output layer carries none of the old neuron index, so the sampling choice is made
  // again.
  updateSamplingStrategy();
}

BackendOutput AXMMachClassifier::getEntityEmbedding(const Label& label) {
  const uint32_t* id = std::get_if<uint32_t>(&label);
  // Only integer labels are accepted, because entities are addressed by id in the index.
  LUMORA_CHECK_ARG(id != nullptr, "Must use integer label.");
  const std::vector<uint32_t>& hashes = index()->getEntityHashes(*id);
  const ModelPtr& model = classifier_->model();
  std::shared_ptr<FullyConnected> output;
  if (model->outputs().size() == 1) {
    output = std::dynamic_pointer_cast<FullyConnected>(model->outputs().front()->op());
  }
  LUMORA_CHECK_ARG(output != nullptr,
                   "This AXM architecture currently doesn't support getting entity embeddings.");

  const uint32_t input_dim = output->inputDim();
  std::vector<float> embedding(input_dim, 0.0F);
  // The weights of every bucket the entity hashes to are summed element by element, a repeated
  // bucket once per occurrence, and each sum is then divided by the layer's input dimension.
  for (uint32_t bucket : hashes) {
    std::vector<float> weights = output->kernel()->getWeightsByNeuron(bucket);
    LUMORA_CHECK_ARG(weights.size() == input_dim, "Output dim mismatch.");
    for (uint32_t i = 0; i < input_dim; i++) {
      embedding[i] += weights[i];
    }
  }
  for (float& value : embedding) {
    value /= static_cast<float>(input_dim);
  }
  tarn::nn::TensorArrays result;
  result.shape = {embedding.size()};
  result.activations = std::move(embedding);
  return result;
}

void AXMMachClassifier::setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) {
  // Decoding with zero buckets or zero results would return nothing, so both must be at least 1.
  LUMORA_CHECK_ARG(top_k_to_return != 0 && num_buckets_to_eval != 0, "Params must not be 0.");
  LUMORA_CHECK_ARG(
      num_buckets_to_eval <= index()->outputRange(),
      fmt::format("Cannot eval with num_buckets_to_eval greater than {}.", index()->outputRange()));
  LUMORA_CHECK_ARG(top_k_to_return <= index()->numEntities(),
                   tooManyResults(index()->numEntities()));
  default_top_k_to_return_ = top_k_to_return;
  num_buckets_to_eval_ = num_buckets_to_eval;
}

std::shared_ptr<dataset::mach::MachIndex> AXMMachClassifier::getIndex() { return index(); }

void AXMMachClassifier::setIndex(const std::shared_ptr<dataset::mach::MachIndex>& index) {
  // The label block then featurizes with the new index, and the sampling strategy is re-derived
  // because the new index's sparsity may sit on the other side of the threshold.
  mach_label_block_->setIndex(index);
  updateSamplingStrategy();
}

void AXMMachClassifier::setMachSamplingThreshold(float threshold) {
  mach_sampling_threshold_ = threshold;
  // Takes effect at once: the layer is re-checked against the new threshold.
  updateSamplingStrategy();
}

void AXMMachClassifier::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  versionStamp(archive, version, kVersion, "AXM_MACH_CLASSIFIER");
  // This field order is the order `load` reads in.
  archive(classifier_, mach_label_block_, factory_, hashes_factory_, default_top_k_to_return_,
          num_buckets_to_eval_, mach_sampling_threshold_);
  // The flag written is true when there is no sampler; `load` builds one only when it reads false.
  const bool absent = !rlhf_sampler_.has_value();
  archive(absent);
  if (rlhf_sampler_) {
    rlhf_sampler_->save(archive);
  }
}

void AXMMachClassifier::load(cereal::BinaryInputArchive& archive, uint32_t version) {
  versionStamp(archive, version, kVersion, "AXM_MACH_CLASSIFIER");
  utils::ClassifierPtr classifier = utils::Classifier::loadShared(archive);
  // A null block makes the body unusable, since the index and the bucket count come from it.
  auto block = archive::loadSameTypePointerOrNull<dataset::mach::MachBlock>(archive, kClassName,
                                                                            "mach_label_block");
  if (block == nullptr) {
    corruptBackend(kClassName, "the label block is missing.");
  }
  auto factory =
      loadOwnedObject<data::TabularDatasetFactory>(archive, kClassName, "dataset factory");
  auto hashes_factory =
      loadOwnedObject<data::TabularDatasetFactory>(archive, kClassName, "hashes dataset factory");
  uint32_t top_k = 0;
  uint32_t num_buckets_to_eval = 0;
  float threshold = 0;
  archive(top_k, num_buckets_to_eval, threshold);
  std::optional<RlhfSampler> sampler;
  if (!archive::loadBool(archive, kClassName, "rlhf_sampler")) {
    sampler.emplace(RlhfSampler::load(archive));
  }

  const ModelPtr& model = classifier->model();
  const uint32_t num_buckets = block->index()->outputRange();
  try {
    // The bucket-width check is reused, with its `invalid_argument` turned into the corrupted-body
    // error.
    bucketOutputOp(model, num_buckets);
  } catch (const std::invalid_argument& error) {
    corruptBackend(kClassName, error.what());
  }
  const std::vector<uint32_t> input_dims = factory->unlabeledFeaturizer()->getDimensions();
  const std::vector<uint32_t> label_dims = factory->labeledFeaturizer()->getDimensions();
  const std::vector<uint32_t> hash_label_dims =
      hashes_factory->labeledFeaturizer()->getDimensions();
  // The model must have one output, labels of bucket width and entity-id width, and the same
  // inputs as both factories; the main factory must hold two label groups with the bucket group
  // second from the end, and the hash factory one group ending in the bucket width.
  if (model->outputs().size() != 1 ||
      model->labelDims() != std::vector<uint32_t>{num_buckets, kEntityLabelDim} ||
      factory->numLabelGroups() != 2 || hashes_factory->numLabelGroups() != 1 ||
      input_dims != model->inputDims() ||
      hashes_factory->unlabeledFeaturizer()->getDimensions() != input_dims ||
      label_dims.size() < 2 || label_dims[label_dims.size() - 2] != num_buckets ||
      hash_label_dims.back() != num_buckets) {
    corruptBackend(kClassName, "the dataset factories do not match the model.");
  }
  // The same ranges `setDecodeParams` enforces on the bucket side, checked against the loaded
  // index.
  if (top_k == 0 || num_buckets_to_eval == 0 || num_buckets_to_eval > num_buckets) {
    corruptBackend(kClassName, "the decode parameters are out of range.");
  }

  // Everything was read into locals; members are replaced only now, so a rejected body leaves the
  // backend unchanged.
  classifier_ = std::move(classifier);
  mach_label_block_ = std::move(block);
  factory_ = std::move(factory);
  hashes_factory_ = std::move(hashes_factory);
  default_top_k_to_return_ = top_k;
  num_buckets_to_eval_ = num_buckets_to_eval;
  mach_sampling_threshold_ = threshold;
  rlhf_sampler_ = std::move(sampler);
}

}  // namespace lumora::automl::axm

LUMORA_REGISTER_VERSIONED_AXM_BACKEND(AXMMachClassifier)
