#pragma once

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/details/helpers.hpp>
#include <memory>
#include <stdexcept>
#include <string>

namespace lumora::tarn::nn::model {
class Model;
}  // namespace lumora::tarn::nn::model

namespace lumora::automl::data {
class TabularDatasetFactory;
}  // namespace lumora::automl::data

/**
 * Readers of the shared pointers inside a backend's saved body. Each object must be written in
 * full where it is read (a bare back reference could name an object of another type read
 * earlier), so the pointer id must carry the first-occurrence bit.
 */
namespace lumora::automl::axm {

/// @throws std::runtime_error "Unable to load <class_name>: <reason>"
[[noreturn]] void corruptBackend(const std::string& class_name, const std::string& reason);

/// Reads a shared pointer id whose object follows it. @throws via `corruptBackend` otherwise
uint32_t readFirstOccurrenceId(cereal::BinaryInputArchive& archive, const std::string& class_name,
                               const std::string& field);

/// As `readFirstOccurrenceId`, but a null pointer (id 0) is returned as 0.
uint32_t readFirstOccurrenceIdOrNull(cereal::BinaryInputArchive& archive,
                                     const std::string& class_name, const std::string& field);

/// Reads a `Model` saved in full through a shared pointer and registers its ops.
std::shared_ptr<tarn::nn::model::Model> loadOwnedModel(cereal::BinaryInputArchive& archive,
                                                        const std::string& class_name);

/**
 * Whether a loaded `factory` feeds a loaded single-label `model`: one label group whose last
 * label dimension is the model's one label dimension, and the model's input dimensions.
 */
bool factoryFeedsModel(const data::TabularDatasetFactory& factory,
                       const tarn::nn::model::Model& model);

/// Reads an object of class `T`, saved in full through a shared pointer, with `T::load`.
template <class T>
std::shared_ptr<T> loadOwnedObject(cereal::BinaryInputArchive& archive,
                                   const std::string& class_name, const std::string& field) {
  const uint32_t id = readFirstOccurrenceId(archive, class_name, field);
  std::shared_ptr<T> object(cereal::access::construct<T>());
  archive.registerSharedPointer(id, object);
  object->load(archive);
  return object;
}

}  // namespace lumora::automl::axm
