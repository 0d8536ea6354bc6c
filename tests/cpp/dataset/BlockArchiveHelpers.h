#pragma once

#include <gtest/gtest.h>

#include <cereal/access.hpp>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lumora/dataset/blocks/Block.h"
#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/DateBlock.h"
#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset::test_helpers {

using Features = std::vector<std::pair<uint32_t, float>>;

/// The (index, value) pairs a group makes of one CSV row, in the order they were added; a dense
/// group gives (position, value).
inline Features featurize(const BlockGroup& group, std::vector<std::string> cells) {
  CsvSampleRef row(std::move(cells));
  TarnVector vector = group.buildVector(row, false)->toTarnVector();
  Features features;
  for (uint32_t i = 0; i < vector.len; i++) {
    uint32_t index = vector.isDense() ? i : vector.active_neurons[i];
    features.emplace_back(index, vector.activations[i]);
  }
  return features;
}

/// Features of one row through a group holding only `block`.
inline Features featurize(const std::shared_ptr<Block>& block, std::vector<std::string> cells) {
  return featurize(BlockGroup({block}), std::move(cells));
}

inline std::string saveGroup(const BlockGroup& group) {
  std::ostringstream out;
  archive::saveBinary(group, out);
  return out.str();
}

inline BlockGroup loadGroup(const std::string& bytes) {
  std::istringstream in(bytes);
  BlockGroup group;
  archive::loadBinary(group, in);
  return group;
}

/**
 * Saves a group of `blocks`, loads it back, checks that every row gives the same features, and
 * that every strict prefix of the archive fails to load with an exception.
 */
inline BlockGroup expectRoundTrip(std::vector<std::shared_ptr<Block>> blocks,
                                  const std::vector<std::vector<std::string>>& rows) {
  BlockGroup group(std::move(blocks));
  std::string bytes = saveGroup(group);
  BlockGroup copy = loadGroup(bytes);
  EXPECT_EQ(copy.expectedDim(), group.expectedDim());
  for (const auto& row : rows) {
    EXPECT_EQ(featurize(copy, row), featurize(group, row));
  }
  for (size_t length = 0; length < bytes.size(); length++) {
    EXPECT_THROW(loadGroup(bytes.substr(0, length)), std::exception) << "prefix " << length;
  }
  return copy;
}

/// The bytes cereal writes for `values`, in order, into one archive.
template <class... Values>
std::string archived(const Values&... values) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(values...);
  }
  return out.str();
}

/**
 * Expects `read` to throw std::runtime_error `message` over `fields` followed by the id of the
 * archive's first object, a date block read before `read` runs: a shared pointer field that
 * refers to an object of another class.
 */
inline void expectReferenceToAnotherObjectRefused(
    const std::string& fields, const std::function<void(cereal::BinaryInputArchive&)>& read,
    const std::string& message) {
  std::istringstream in(archived(std::shared_ptr<Block>(DateBlock::make(0U))) + fields +
                        archived(uint32_t{1}));
  try {
    archive::InputScope scope(in);
    cereal::BinaryInputArchive archive(in);
    archive::loadPolymorphic<Block>(archive, "test", "block");
    read(archive);
    ADD_FAILURE() << "loaded; expected: " << message;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), message);
  }
}

/// `read` as `object->load(archive)`.
template <class T>
std::function<void(cereal::BinaryInputArchive&)> loadInto(std::shared_ptr<T> object) {
  return [object](cereal::BinaryInputArchive& archive) { object->load(archive); };
}

/// A `T` made by its loading constructor, for `loadInto`.
template <class T>
std::shared_ptr<T> unloaded() {
  return std::shared_ptr<T>(cereal::access::construct<T>());
}

}  // namespace lumora::dataset::test_helpers
