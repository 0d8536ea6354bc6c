/*
 * Tests Loader, which turns a CSV source into batches of input and label tensors through a list of
 * casts. The number loader casts column a to a token label, and casts column b both to token ids
 * and to decimal values that become the input's indices and values. The second test covers columns
 * that the static toTensors cannot turn into tensors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "data/DataTestUtils.h"
#include "lumora/data/ArrayColumn.h"
#include "lumora/data/CastToArray.h"
#include "lumora/data/CastToValue.h"
#include "lumora/data/Loader.h"
#include "lumora/data/TransformationList.h"

namespace lumora::data::test {
namespace {

using lumora::test::expectThrowsMessage;

// 25 rows "i,i i+1" with header "a,b".
std::shared_ptr<MemoryDataSource> numberSource() {
  std::vector<std::string> lines = {"a,b"};
  for (int i = 0; i < 25; i++) {
    // Row i reads "i,i i+1", so for i = 3 the row "3,3 4" yields label 3, ids [3, 4] and values
    // [3.0, 4.0].
    lines.push_back(std::to_string(i) + "," + std::to_string(i) + " " + std::to_string(i + 1));
  }
  return MemoryDataSource::make(lines);
}

Loader numberLoader(bool shuffle, uint64_t buffer, uint32_t seed = 3) {
  auto casts = std::make_shared<TransformationList>(std::vector<TransformationPtr>{
      std::make_shared<CastToValue<uint32_t>>("a", "a", 100),
      std::make_shared<CastToArray<uint32_t>>("b", "ids", ' ', 100),
      std::make_shared<CastToArray<float>>("b", "b", ' ', 2)});
  // The input pairs indices from ids with values from b, the label a has no values column, and
  // batches hold 10 rows.
  return Loader(ColumnMapIterator(numberSource(), ',', 7), casts, nullptr, {{"ids", "b"}},
                {{"a", std::nullopt}}, 10, shuffle, false, buffer, seed);
}

// Every (input ids, label id) of the batches, in order.
std::vector<std::vector<uint32_t>> rows(const Loader::InputsAndLabels& batches) {
  std::vector<std::vector<uint32_t>> result;
  for (size_t b = 0; b < batches.first.size(); b++) {
    for (uint32_t r = 0; r < batches.first[b][0]->batchSize(); r++) {
      const TarnVector& ids = batches.first[b][0]->getVector(r);
      const TarnVector& label = batches.second[b][0]->getVector(r);
      // Because ids and b are cast from the same text, each value equals its index.
      EXPECT_EQ(ids.activations[0], static_cast<float>(ids.active_neurons[0]));
      // For source row i this records {i, i + 1, i}.
      result.push_back({ids.active_neurons[0], ids.active_neurons[1], label.active_neurons[0]});
    }
  }
  return result;
}

TEST(Loader, BatchesInSourceOrderThenShuffledBySeed) {
  Loader ordered = numberLoader(false, 0);
  std::vector<std::vector<uint32_t>> seen;
  // 25 rows in batches of 10 leave a last batch of 5.
  for (uint32_t expected : {10U, 10U, 5U}) {
    auto batches = ordered.next(1);
    ASSERT_TRUE(batches.has_value());
    ASSERT_EQ(batches->first.size(), 1U);
    EXPECT_EQ(batches->first[0][0]->batchSize(), expected);
    EXPECT_EQ(batches->first[0][0]->dim(), 100U);
    auto part = rows(*batches);
    seen.insert(seen.end(), part.begin(), part.end());
  }
  // Once the source is exhausted, next yields nothing and all() throws, naming the source by its
  // resource name.
  EXPECT_FALSE(ordered.next().has_value());
  expectThrowsMessage<std::invalid_argument>([&] { ordered.all(); },
                                             "Could not load data from 'memory'.");
  for (uint32_t i = 0; i < 25; i++) {
    EXPECT_EQ(seen[i], (std::vector<uint32_t>{i, i + 1, i}));
  }

  // Equal seeds and buffers give equal orders that differ from the source order, and sorting
  // recovers it because seen is ascending.
  auto first = rows(numberLoader(true, 64000, 9).all());
  EXPECT_EQ(first, rows(numberLoader(true, 64000, 9).all()));
  EXPECT_NE(first, seen);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, seen);
}

TEST(Loader, ToTensorsRefusesWhatTensorsCannotHold) {
  ColumnMap map({{"i", TokenArrayColumn::make({{1, 2, 3}, {1}}, 10)},
                 {"v", DecimalArrayColumn::make({{1, 2, 3}, {1, 2}})},
                 {"free", TokenArrayColumn::make({{1}, {2}})},
                 {"wide", TokenColumn::make({1, 2}, uint64_t{1} << 33)}});
  // Row 1 has one index but two values.
  expectThrowsMessage<std::invalid_argument>([&] { Loader::toTensors(map, {{"i", "v"}}, 1); },
                                             "Indices size does not batch values size in row 1.");
  // "free" has no dimension, "wide" has a dimension of 2^33, and a batch size of 0 is refused.
  EXPECT_THROW(Loader::toTensors(map, {{"free", std::nullopt}}, 1), std::invalid_argument);
  EXPECT_THROW(Loader::toTensors(map, {{"wide", std::nullopt}}, 1), std::invalid_argument);
  EXPECT_THROW(Loader::toTensors(map, {{"i", std::nullopt}}, 0), std::invalid_argument);
  // With no columns requested, the two rows still split at batch size 1 into two batches.
  EXPECT_EQ(Loader::toTensors(map, {}, 1).size(), 2U);
}

}  // namespace
}  // namespace lumora::data::test
