#include "lumora/dataset/vectors/PreprocessedVectors.h"

#include <cereal/archives/binary.hpp>
#include <cereal/cereal.hpp>
#include <cereal/types/string.hpp>
#include <string>
#include <utility>

#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

PreprocessedVectors::PreprocessedVectors(std::unordered_map<std::string, TarnVector> vectors,
                                         uint32_t dim)
    : vectors(std::move(vectors)), dim(dim) {}

std::shared_ptr<PreprocessedVectors> PreprocessedVectors::make(
    std::unordered_map<std::string, TarnVector> vectors, uint32_t dim) {
  return std::make_shared<PreprocessedVectors>(std::move(vectors), dim);
}

void PreprocessedVectors::addVectorToSegment(std::string_view key,
                                             SegmentedFeatureVector& vec) const {
  // Keys are looked up by value here (no transparent hash on the public map); one temporary
  // string per category is small next to adding a whole vector.
  auto found = vectors.find(std::string(key));
  if (found == vectors.end()) {
    return;
  }
  const TarnVector& stored = found->second;
  if (stored.isDense()) {
    for (uint32_t i = 0; i < stored.len; i++) {
      vec.addDenseFeatureToSegment(stored.activations[i]);
    }
  } else {
    for (uint32_t i = 0; i < stored.len; i++) {
      vec.addSparseFeatureToSegment(stored.active_neurons[i], stored.activations[i]);
    }
  }
}

void PreprocessedVectors::save(cereal::BinaryOutputArchive& archive) const {
  archive(cereal::make_size_tag(static_cast<uint64_t>(vectors.size())));
  for (const auto& [key, vector] : vectors) {
    archive(key);
    vector.save(archive);
  }
  archive(dim);
}

void PreprocessedVectors::load(cereal::BinaryInputArchive& archive) {
  uint64_t num_entries = 0;
  archive(cereal::make_size_tag(num_entries));
  // An entry holds at least a u64 key length and a vector's u32 length and two flag bytes.
  archive::checkCount(num_entries, sizeof(uint64_t) + sizeof(uint32_t) + 2, "PreprocessedVectors",
                      "vectors");
  std::unordered_map<std::string, TarnVector> loaded;
  for (uint64_t i = 0; i < num_entries; i++) {
    std::string key;
    archive::loadString(archive, key, "PreprocessedVectors", "key");
    TarnVector vector;
    vector.load(archive);
    LUMORA_CHECK_STATE(loaded.emplace(std::move(key), std::move(vector)).second,
                       "Unable to load PreprocessedVectors: a key appears twice.");
  }
  archive(dim);
  vectors = std::move(loaded);
}

}  // namespace lumora::dataset
