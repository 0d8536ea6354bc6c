/*
 * Predicts a sequence-valued target by running the model repeatedly: each step featurizes the
 * sample together with the elements predicted so far, picks the element id for the current
 * position, and stops at the end-of-sequence id or after max_length steps. The
 * RecurrentDatasetFactory holds all element coding (featurization, step decoding, names, end
 * marker) and builds the dataset loader, while the model maps inputs to one output tensor. The
 * target type supplies max_length and the delimiter that joins element names. predictSequences
 * does the same for a batch and drops finished rows after each step. save and load handle the
 * target type, model, factory, flag and optional threshold in one fixed order, and load checks
 * that the parts agree before replacing any member.
 */
#include "lumora/automl/model/AXMRecurrentClassifier.h"

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "lumora/automl/data/DataType.h"
#include "lumora/automl/model/backend_loading.h"
#include "lumora/automl/model/backend_registration.h"
#include "lumora/automl/model/default_model.h"
#include "lumora/dataset/loading/DatasetLoader.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ModelArchive.h"
#include "lumora/module/VersionStamp.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::automl::axm {

namespace {

// Passed to the loading helpers and to corruptBackend, so load errors name this backend.
constexpr const char* kClassName = "AXMRecurrentClassifier";
// Embedding width of the default network when the "embedding_dimension" option is not set.
constexpr uint32_t kDefaultEmbeddingDimension = 512;

}  // namespace

AXMRecurrentClassifier::AXMRecurrentClassifier(
    const TabularBackendArgs& args, const std::shared_ptr<data::SequenceDataType>& target_type,
    uint32_t n_target_classes)
    : target_type_(target_type) {
  // Checked first, so a refused configuration builds neither the factory nor the model.
  if (!args.temporal_tracking_relationships.empty()) {
    throw std::invalid_argument(
        "AXM does not support temporal tracking when doing recurrent classification.");
  }
  // Built before the model because the model's output width is the factory's outputDim.
  factory_ = data::RecurrentDatasetFactory::make(args.data_types, args.target, target_type,
                                                 n_target_classes, args.tabular_options);
  const uint32_t output_dim = factory_->outputDim();
  // A given model configuration replaces the default network, and "embedding_dimension" and
  // "use_tanh" are then not read.
  if (args.model_config) {
    model_ = modelFromConfigFile({args.tabular_options.input_dim}, output_dim, *args.model_config,
                                 /* extra_label= */ false);
  } else {
    model_ = defaultModel(
        args.tabular_options.input_dim,
        args.options.getInteger("embedding_dimension", "integer", kDefaultEmbeddingDimension),
        output_dim, /* sigmoid_bce= */ false, args.options.getBool("use_tanh", "bool", false),
        /* hidden_bias= */ true, /* output_bias= */ true, /* extra_label= */ false);
  }
  // Read after the network is built, so network option errors come first.
  freeze_hash_tables_ = args.options.getBool("freeze_hash_tables", "boolean", true);
}

DatasetBackend::LoaderPtr AXMRecurrentClassifier::datasetLoader(
    const dataset::DataSourcePtr& data,
    const std::optional<dataset::DatasetShuffleConfig>& training_shuffle) {
  // A present shuffle config marks a training loader: it both turns shuffling on and is passed
  // through, while an absent one gives an unshuffled loader.
  return factory_->getDatasetLoader(data, training_shuffle.has_value(), training_shuffle);
}

// With the flag set, epoch 1 is reported as the freeze epoch; otherwise nullopt.
std::optional<uint32_t> AXMRecurrentClassifier::freezeHashTablesEpoch() const {
  if (freeze_hash_tables_) {
    return 1;
  }
  return std::nullopt;
}

// Recurrent prediction always runs the model without sparsity, so a sparse request is refused
// rather than ignored.
void AXMRecurrentClassifier::checkSparseInference(bool sparse_inference) const {
  if (sparse_inference) {
    throw std::invalid_argument(
        "AXM cannot use sparse inference when doing recurrent classification.");
  }
}

BackendOutput AXMRecurrentClassifier::predict(const dataset::MapInput& sample,
                                              bool sparse_inference,
                                              bool /* return_predicted_class */,
                                              std::optional<uint32_t> /* top_k */) {
  checkSparseInference(sparse_inference);
  // Copied because each predicted element is written back into the sample as input for the next
  // step, leaving the caller's sample unchanged.
  dataset::MapInput copy = sample;
  std::vector<std::string> elements;
  // Bounds the output at max_length elements; load refuses a target type without a max_length.
  const uint32_t max_length = *target_type_->maxLength();
  for (uint32_t step = 0; step < max_length; step++) {
    // Featurized again at every step, since the copy gains one element per step.
    tarn::nn::TensorList inputs = factory_->featurizeInput(copy);
    const tarn::nn::TensorPtr output = model_->forward(inputs, /* use_sparsity= */ false).at(0);
    // Reads the output window of position step; e.g. with max_length 3, a sample whose step-1 id
    // is the end marker yields exactly one element.
    const uint32_t id = factory_->elementIdAtStep(output->getVector(0), step);
    if (factory_->isEndOfSequence(id)) {
      break;
    }
    factory_->addPredictionToSample(copy, id);
    elements.push_back(factory_->elementName(id));
  }
  // No elements give the empty string, e.g. when the end marker wins at step 0.
  return joinElements(elements);
}

BackendOutput AXMRecurrentClassifier::predictBatch(const dataset::MapInputBatch& samples,
                                                   bool sparse_inference,
                                                   bool /* return_predicted_class */,
                                                   std::optional<uint32_t> /* top_k */) {
  checkSparseInference(sparse_inference);
  return predictSequences(samples);
}

std::vector<std::string> AXMRecurrentClassifier::predictSequences(
    const dataset::MapInputBatch& samples) {
  const size_t num_rows = samples.size();
  const uint32_t max_length = *target_type_->maxLength();
  // The rows still running, in one of two forms: input vectors featurized once and extended by
  // each predicted element (the usual case), with the next step's input rows made as the
  // elements are added; or copies of the samples whose target cells collect the predicted ids
  // and are featurized again at every step. `rows` holds, in the same order, the row each came
  // from.
  auto growing = factory_->growingInputs(samples);
  std::vector<std::shared_ptr<dataset::SegmentedFeatureVector>> inputs;
  std::vector<TarnVector> next_inputs;
  dataset::MapInputBatch running;
  // The growing form is used whenever the factory provides it; otherwise copies of the samples are
  // featurized at each step.
  if (growing) {
    inputs = std::move(*growing);
    next_inputs.resize(num_rows);
    // Builds each row's first-step input; each task writes only its own slot.
    parallelFor(0, static_cast<int64_t>(num_rows),
                [&](int64_t row) { next_inputs[row] = inputs[row]->toTarnVector(); });
  } else {
    running.resize(num_rows);
    // Copies keep addPredictionToSample from writing into the caller's batch.
    parallelFor(0, static_cast<int64_t>(num_rows),
                [&](int64_t row) { running[row] = samples[row]; });
  }
  std::vector<size_t> rows(num_rows);
  std::iota(rows.begin(), rows.end(), 0);
  // The ids predicted for each row; names are looked up once, at the end.
  std::vector<std::vector<uint32_t>> element_ids(num_rows);
  // Per-position end flags, written by the parallel loop and read by the compaction after it;
  // bytes rather than vector<bool> so concurrent writes to neighbouring entries never share
  // storage.
  std::vector<uint8_t> ended(num_rows, 0);

  // Ends when every row has finished or after max_length steps.
  for (uint32_t step = 0; step < max_length && !rows.empty(); step++) {
    // next_inputs is moved into the batch and is empty afterwards, so it must be refilled before
    // the next step.
    const tarn::nn::TensorPtr output =
        model_
            ->forward(growing ? factory_->growingInputBatch(std::move(next_inputs))
                              : factory_->featurizeInputBatch(running),
                      /* use_sparsity= */ false)
            .at(0);
    // No further input is needed after the last step, so ids are recorded there but inputs are not
    // extended.
    const bool last_step = step + 1 == max_length;
    if (growing && !last_step) {
      // One empty slot per running row, in the same positions as the output rows and rows.
      next_inputs.assign(rows.size(), TarnVector());
    }
    // Each running row is read and extended by its own iteration only.
    parallelFor(0, static_cast<int64_t>(rows.size()), [&](int64_t j) {
      // Output row j belongs to original sample rows[j], because the batch was built from the
      // compacted arrays in that order.
      const uint32_t id = factory_->elementIdAtStep(output->getVector(j), step);
      if (factory_->isEndOfSequence(id)) {
        // The end marker itself is never stored as an element.
        ended[j] = 1;
        return;
      }
      ended[j] = 0;
      element_ids[rows[j]].push_back(id);
      if (last_step) {
        return;
      }
      if (growing) {
        factory_->addPredictionToInput(*inputs[j], id);
        next_inputs[j] = inputs[j]->toTarnVector();
      } else {
        factory_->addPredictionToSample(running[j], id);
      }
    });
    // Stable in-place compaction keeps running rows in order, so positions still map through rows;
    // e.g. rows {0,1,2,3} with 1 and 3 ended become {0,2}, and inputs, next_inputs or running move
    // the same way.
    size_t kept = 0;
    for (size_t j = 0; j < rows.size(); j++) {
      if (ended[j] != 0) {
        continue;
      }
      if (kept != j) {
        rows[kept] = rows[j];
        if (growing) {
          inputs[kept] = std::move(inputs[j]);
          // next_inputs was not refilled on the last step, so it is left untouched.
          if (!last_step) {
            next_inputs[kept] = std::move(next_inputs[j]);
          }
        } else {
          running[kept] = std::move(running[j]);
        }
      }
      kept++;
    }
    // All parallel arrays are cut to the same length so they stay aligned.
    rows.resize(kept);
    if (growing) {
      inputs.resize(kept);
      if (!last_step) {
        next_inputs.resize(kept);
      }
    } else {
      running.resize(kept);
    }
  }

  // Names are joined per original row; a row that ended at step 0 yields an empty string.
  std::vector<std::string> sequences(num_rows);
  parallelFor(0, static_cast<int64_t>(num_rows), [&](int64_t row) {
    std::string& sequence = sequences[row];
    for (size_t i = 0; i < element_ids[row].size(); i++) {
      if (i > 0) {
        sequence.push_back(target_type_->delimiter());
      }
      sequence += factory_->elementName(element_ids[row][i]);
    }
  });
  return sequences;
}

// Always throws, for every configuration of this backend.
void AXMRecurrentClassifier::verifyCanDistribute() {
  throw std::invalid_argument(
      "AXM with a sequence target currently does not support distributed training.");
}

// Joins with the single delimiter character; e.g. {"a","b"} with ',' gives "a,b".
std::string AXMRecurrentClassifier::joinElements(const std::vector<std::string>& elements) const {
  std::string sequence;
  for (size_t i = 0; i < elements.size(); i++) {
    if (i > 0) {
      sequence.push_back(target_type_->delimiter());
    }
    sequence += elements[i];
  }
  return sequence;
}

void AXMRecurrentClassifier::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  // load reads the stamp with the same tag, so the two must stay in step.
  versionStamp(archive, version, kVersion, "AXM_RECURRENT_CLASSIFIER");
  // Through the base so that the type's registered name is written.
  std::shared_ptr<data::DataType> target_type = target_type_;
  // This order is the order load reads the fields, so the two must change together.
  archive(target_type, model_, factory_, freeze_hash_tables_);
  // Flag 1 means no threshold follows; 0 means a float follows.
  const uint8_t absent = decision_threshold_ ? 0 : 1;
  archive(absent);
  if (decision_threshold_) {
    archive(*decision_threshold_);
  }
}

void AXMRecurrentClassifier::load(cereal::BinaryInputArchive& archive, uint32_t version) {
  versionStamp(archive, version, kVersion, "AXM_RECURRENT_CLASSIFIER");
  auto target_type =
      data::asSequence(archive::loadPolymorphic<data::DataType>(archive, kClassName, "target_type"));
  // A null result or a missing max_length is reported as corruption, since prediction dereferences
  // maxLength().
  if (target_type == nullptr || !target_type->maxLength()) {
    corruptBackend(kClassName, "the target type is not a sequence with a max_length.");
  }
  ModelPtr model = loadOwnedModel(archive, kClassName);
  auto factory =
      loadOwnedObject<data::RecurrentDatasetFactory>(archive, kClassName, "dataset factory");
  const bool freeze_hash_tables = archive::loadBool(archive, kClassName, "freeze_hash_tables");
  uint8_t absent = 0;
  archive(absent);
  // Any flag other than 0 or 1 marks a corrupt body.
  if (absent > 1) {
    corruptBackend(kClassName, "the decision threshold flag is neither 0 nor 1.");
  }
  std::optional<float> decision_threshold;
  if (absent == 0) {
    float threshold = 0;
    archive(threshold);
    decision_threshold = threshold;
  }
  // Prediction reads windows of the output by the factory's element coding and the target's
  // max_length: all three must agree.
  if (model->outputs().size() != 1 || model->outputs().front()->dim() != factory->outputDim() ||
      model->inputDims() != std::vector<uint32_t>{factory->inputDim()} ||
      factory->targetType()->maxLength() != target_type->maxLength() ||
      factory->targetType()->delimiter() != target_type->delimiter()) {
    corruptBackend(kClassName, "the dataset factory, the target type and the model do not match.");
  }
  // Members are assigned only after every check has passed, so a failed load leaves the object as
  // it was.
  target_type_ = std::move(target_type);
  model_ = std::move(model);
  factory_ = std::move(factory);
  freeze_hash_tables_ = freeze_hash_tables;
  decision_threshold_ = decision_threshold;
}

}  // namespace lumora::automl::axm

// Registers the class so polymorphic archives can save and load it by name.
LUMORA_REGISTER_VERSIONED_AXM_BACKEND(AXMRecurrentClassifier)
