/*
 * Reads the owned shared objects of a backend's saved body and checks that a loaded factory and
 * model fit together. Ids are read by hand so that an owned object must appear in full at its
 * place, not as a reference to an earlier one. Malformed ids throw `runtime_error` through
 * `corruptBackend`.
 */
#include "lumora/automl/model/backend_loading.h"

#include "lumora/automl/data/TabularDatasetFactory.h"
#include "lumora/engine/nn/model/Model.h"
#include "lumora/engine/nn/model/ModelArchive.h"

namespace lumora::automl::axm {

void corruptBackend(const std::string& class_name, const std::string& reason) {
  throw std::runtime_error(fmt::format("Unable to load {}: {}", class_name, reason));
}

namespace {

uint32_t readObjectId(cereal::BinaryInputArchive& archive, const std::string& class_name,
                      const std::string& field, bool allow_null) {
  uint32_t id = 0;
  archive(id);
  // Id 0 is cereal's null pointer and is accepted only when the caller allows it.
  if (id == 0 && allow_null) {
    return id;
  }
  // cereal sets this high bit on the first occurrence of a shared object, whose data follows;
  // without the bit, the id only refers back to an object already read.
  if ((id & cereal::detail::msb_32bit) == 0) {
    corruptBackend(class_name, fmt::format("the {} must be saved in full at this place.", field));
  }
  return id;
}

}  // namespace

uint32_t readFirstOccurrenceId(cereal::BinaryInputArchive& archive, const std::string& class_name,
                               const std::string& field) {
  return readObjectId(archive, class_name, field, /* allow_null= */ false);
}

uint32_t readFirstOccurrenceIdOrNull(cereal::BinaryInputArchive& archive,
                                     const std::string& class_name, const std::string& field) {
  return readObjectId(archive, class_name, field, /* allow_null= */ true);
}

std::shared_ptr<tarn::nn::model::Model> loadOwnedModel(cereal::BinaryInputArchive& archive,
                                                        const std::string& class_name) {
  const uint32_t id = readFirstOccurrenceId(archive, class_name, "model");
  std::shared_ptr<tarn::nn::model::Model> model(
      cereal::access::construct<tarn::nn::model::Model>());
  // Registering before reading the body lets later references to the same id in the archive
  // resolve to this model.
  archive.registerSharedPointer(id, model);
  archive(*model);
  model->registerWithOps();
  return model;
}

bool factoryFeedsModel(const data::TabularDatasetFactory& factory,
                       const tarn::nn::model::Model& model) {
  // Example: factory label dimensions {10, 100} match a model whose label dims are {100}, provided
  // the input dims are also equal exactly.
  if (factory.numLabelGroups() != 1 || model.labelDims().size() != 1) {
    return false;
  }
  const std::vector<uint32_t> label_dims = factory.labeledFeaturizer()->getDimensions();
  const std::vector<uint32_t> input_dims = factory.unlabeledFeaturizer()->getDimensions();
  return label_dims.back() == model.labelDims().front() && input_dims == model.inputDims();
}

}  // namespace lumora::automl::axm
