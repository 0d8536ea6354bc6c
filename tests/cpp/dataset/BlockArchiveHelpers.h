#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lumora/dataset/Block.h"
#include "lumora/dataset/BlockGroup.h"
#include "lumora/dataset/CsvSampleRef.h"
#include "lumora/dataset/SegmentedFeatureVector.h"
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

}  // namespace lumora::dataset::test_helpers
