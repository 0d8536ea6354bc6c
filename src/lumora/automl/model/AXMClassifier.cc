/*
 * Classifier backend for a table with a categorical target. The constructor builds the model,
 * wraps it in a utils::Classifier, and makes a label block that turns the target column into class
 * ids, either as parsed integers or as strings mapped through a vocabulary. It also makes a
 * dataset factory that featurizes rows with that block. Whether label_vocabulary_ is null is the
 * one switch between integer and string targets, and labelToId, className and verifyCanDistribute
 * all branch on it. save writes the vocabulary, label block, classifier and factory in that order;
 * load reads them in the same order and checks that they fit together before replacing any member.
 */
#include "lumora/automl/model/AXMClassifier.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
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
#include "lumora/dataset/blocks/StringLookupCategoricalBlock.h"
#include "lumora/engine/layers/FullyConnectedLayer.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/rca.h"
#include "lumora/engine/nn/ops/FullyConnected.h"
#include "lumora/module/Check.h"
#include "lumora/module/VersionStamp.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::axm {

namespace {

// The backend name passed to the archive helpers and to corruptBackend in load's error messages.
constexpr const char* kClassName = "AXMClassifier";
// Returned by className for an id that has no string in the vocabulary.
constexpr const char* kUnseenClass = "[UNSEEN CLASS]";

/// The fully connected op of a model with exactly one output computed by one, else null.
std::shared_ptr<tarn::nn::ops::FullyConnected> singleFullyConnectedOutput(
    const std::shared_ptr<tarn::nn::model::Model>& model) {
  // A model with several outputs gives null here, and so does a single output whose op is not
  // fully connected, because the dynamic cast fails.
  if (model->outputs().size() != 1) {
    return nullptr;
  }
  return std::dynamic_pointer_cast<tarn::nn::ops::FullyConnected>(model->outputs().front()->op());
}

}  // namespace

AXMClassifier::AXMClassifier(const TabularBackendArgs& args,
                             const std::shared_ptr<data::CategoricalDataType>& target_type,
                             uint32_t n_target_classes, bool integer_target) {
  // Zero classes is refused before any option is read or any model is built.
  LUMORA_CHECK_ARG(n_target_classes >= 1, data::error_msg::sizeBelowOne("n_target_classes"));
  const ParameterMap& options = args.options;
  // freeze_hash_tables defaults to true and sigmoid_bce to false; both are read as booleans.
  const bool freeze_hash_tables = options.getBool("freeze_hash_tables", "boolean", true);
  const bool sigmoid_bce = options.getBool("sigmoid_bce", "boolean", false);

  ModelPtr model = buildModel(args.tabular_options.input_dim, n_target_classes, options,
                              args.model_config, sigmoid_bce, /* extra_label= */ false);
  classifier_ = utils::Classifier::make(model, freeze_hash_tables);

  // With a softmax output, a cell naming several classes shares one unit of probability.
  const bool normalize = hasSoftmaxOutput(model);
  // An integer target reads class ids straight from the column using n_target_classes. A string
  // target instead gets a vocabulary sized by n_target_classes, shared with the lookup block so
  // that className and labelToId see the same mapping.
  if (integer_target) {
    label_block_ = dataset::NumericalCategoricalBlock::make(args.target, n_target_classes,
                                                            target_type->delimiter(), normalize);
  } else {
    label_vocabulary_ = dataset::ThreadSafeVocabulary::make(n_target_classes);
    label_block_ = dataset::StringLookupCategoricalBlock::make(args.target, label_vocabulary_,
                                                               target_type->delimiter(), normalize);
  }

  // force_parallel defaults to false and only affects how the factory is built.
  const bool force_parallel = options.getBool("force_parallel", "boolean", false);
  factory_ = utils::makeTabularDatasetFactory(args.data_types, args.temporal_tracking_relationships,
                                              {{label_block_}}, args.target, args.tabular_options,
                                              force_parallel);
}

void AXMClassifier::setOutputSparsity(float sparsity, bool rebuild_hash_tables) {
  // Only a model whose single output is fully connected can change sparsity; any other
  // architecture is refused without being modified.
  auto output = singleFullyConnectedOutput(classifier_->model());
  if (output == nullptr) {
    throw std::runtime_error(
        "The method is only supported for classifiers that have a single fully connected layer "
        "output.");
  }
  output->setSparsity(sparsity, rebuild_hash_tables, /* experimental_autotune= */ false);
}

void AXMClassifier::verifyCanDistribute() {
  // A non-null vocabulary means a string target, which is refused here. Integer targets still go
  // on to the parent class's checks.
  if (label_vocabulary_ != nullptr) {
    throw std::invalid_argument(
        "AXM with a categorical target cannot be trained in distributed setting without "
        "integer_target=True. Please convert the categorical target column into an integer "
        "target to train AXM in a distributed setting.");
  }
  TabularClassifierBackend::verifyCanDistribute();
}

std::vector<dataset::Explanation> AXMClassifier::explain(const dataset::MapInput& sample,
                                                         const std::optional<Label>& target_class) {
  // With a target class, the gradients are those of that class's output neuron; without one, they
  // are those of the predicted class. labelToId rejects a label of the wrong type first.
  tarn::nn::TensorList inputs = featurizeSample(sample);
  const ModelPtr& model = classifier_->model();
  tarn::nn::model::RcaInputGradients gradients =
      target_class ? tarn::nn::model::rcaGradientsForNeuron(model, inputs, labelToId(*target_class))
                   : tarn::nn::model::rcaGradientsForPrediction(model, inputs);
  return utils::explanationsFromGradients(gradients, sample, *factory_->unlabeledFeaturizer());
}

BackendOutput AXMClassifier::getEntityEmbedding(const Label& label) {
  // The label is resolved before the architecture check, so a label of the wrong type fails first.
  // The embedding is the weight row of output neuron id, as a flat tensor whose one dimension
  // equals its length.
  const uint32_t id = labelToId(label);
  auto output = singleFullyConnectedOutput(classifier_->model());
  if (output == nullptr) {
    throw std::invalid_argument(
        "This AXM architecture currently doesn't support getting entity embeddings.");
  }
  tarn::nn::TensorArrays embedding;
  embedding.activations = output->kernel()->getWeightsByNeuron(id);
  embedding.shape = {embedding.activations.size()};
  return embedding;
}

std::string AXMClassifier::className(uint32_t class_id) {
  if (label_vocabulary_ != nullptr) {
    return label_vocabulary_->getString(class_id, kUnseenClass);
  }
  // An integer target returns the id's decimal text, for example 7 gives "7", whether or not the
  // id is below n_target_classes.
  return std::to_string(class_id);
}

uint32_t AXMClassifier::labelToId(const Label& label) {
  // An id is accepted only for integer targets, and a name only for string targets. getUid maps a
  // name to its id in the vocabulary.
  if (const uint32_t* id = std::get_if<uint32_t>(&label)) {
    if (label_vocabulary_ != nullptr) {
      throw std::invalid_argument(
          "Received an integer but integer_target is set to False (it is False by default). "
          "Target must be passed in as a string.");
    }
    return *id;
  }
  if (const std::string* name = std::get_if<std::string>(&label)) {
    if (label_vocabulary_ == nullptr) {
      throw std::invalid_argument(
          "Received a string but integer_target is set to True. Target must be passed in as an "
          "integer.");
    }
    return label_vocabulary_->getUid(*name);
  }
  // Reached only when the variant is valueless by exception.
  throw std::invalid_argument("Invalid entity type.");
}

void AXMClassifier::save(cereal::BinaryOutputArchive& archive, uint32_t version) const {
  versionStamp(archive, version, kVersion, "AXM_CLASSIFIER");
  // The order here must match the read order in load.
  archive(label_vocabulary_, label_block_, classifier_, factory_);
}

void AXMClassifier::load(cereal::BinaryInputArchive& archive, uint32_t version) {
  versionStamp(archive, version, kVersion, "AXM_CLASSIFIER");

  dataset::ThreadSafeVocabularyPtr vocabulary;
  // A zero id means the saved vocabulary pointer was null, as it is for an integer target.
  // Registering the id before loading the body makes the label block's later reference to the same
  // id resolve to this very object.
  if (const uint32_t id = readFirstOccurrenceIdOrNull(archive, kClassName, "label vocabulary")) {
    // The label block refers to it, which only an object made this way may be.
    vocabulary = archive::makeLoadedObject<dataset::ThreadSafeVocabulary>();
    archive.registerSharedPointer(id, vocabulary);
    vocabulary->load(archive);
  }
  auto block =
      archive::loadPolymorphic<dataset::CategoricalBlock>(archive, kClassName, "label_block");
  utils::ClassifierPtr classifier = utils::Classifier::loadShared(archive);
  auto factory =
      loadOwnedObject<data::TabularDatasetFactory>(archive, kClassName, "dataset factory");

  // A vocabulary requires a lookup block holding that exact vocabulary, and no vocabulary requires
  // a numerical block; either mismatch is reported as a corrupt backend.
  if (vocabulary != nullptr) {
    auto lookup = std::dynamic_pointer_cast<dataset::StringLookupCategoricalBlock>(block);
    if (lookup == nullptr || lookup->vocabulary() != vocabulary) {
      corruptBackend(kClassName, "the label block does not use the label vocabulary.");
    }
  } else if (std::dynamic_pointer_cast<dataset::NumericalCategoricalBlock>(block) == nullptr) {
    corruptBackend(kClassName, "a label block without vocabulary must read class ids.");
  }
  // Training feeds the factory's label vectors to the model: their dimensions must agree.
  const ModelPtr& model = classifier->model();
  if (!factoryFeedsModel(*factory, *model) || block->featureDim() != model->labelDims().front()) {
    corruptBackend(kClassName, "the dataset factory does not match the model.");
  }

  // Members are replaced only after every read and check above has run.
  label_vocabulary_ = std::move(vocabulary);
  label_block_ = std::move(block);
  classifier_ = std::move(classifier);
  factory_ = std::move(factory);
}

}  // namespace lumora::automl::axm

// Registers the class so that AXM's polymorphic backend pointer can save and restore it by its
// registered name and version.
LUMORA_REGISTER_VERSIONED_AXM_BACKEND(AXMClassifier)
