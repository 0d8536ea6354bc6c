/*
 * Checks that TarnBatch keeps its vectors in order, and that copying a batch deep-copies each
 * vector into owned storage while moving hands the same arrays over.
 */
#include "lumora/module/TarnBatch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumora {
namespace {

TarnBatch twoVectorBatch() {
  std::vector<TarnVector> vectors;
  vectors.push_back(TarnVector::makeDenseVector({1, 2}));
  vectors.push_back(TarnVector::makeSparseVector({4}, {0.5}));
  return TarnBatch(std::move(vectors));
}

std::vector<std::string> printed(const TarnBatch& batch) {
  std::vector<std::string> texts;
  for (const TarnVector& vector : batch) {
    texts.push_back(vector.toString());
  }
  return texts;
}

TEST(TarnBatch, KeepsOrderAndSize) {
  TarnBatch batch = twoVectorBatch();
  EXPECT_EQ(batch.getBatchSize(), 2U);
  EXPECT_EQ(batch[1].toString(), "[(4, 0.5)]");
  EXPECT_EQ(printed(batch), (std::vector<std::string>{"[1, 2]", "[(4, 0.5)]"}));
  EXPECT_EQ(TarnBatch().getBatchSize(), 0U);
}

TEST(TarnBatch, CopyIsDeep) {
  float values[] = {3, 4};
  std::vector<TarnVector> vectors;
  // A vector over the caller's values array, with no ids or gradients, so the batch holds a view
  // it does not own.
  vectors.emplace_back(nullptr, values, nullptr, 2);
  TarnBatch views(std::move(vectors));

  // Copying turns the view into owned storage, so the write below leaves values[0] at 3.
  TarnBatch copy(views);
  EXPECT_TRUE(copy[0].owns_data);
  copy[0].activations[0] = 9;
  EXPECT_EQ(values[0], 3);

  TarnBatch assigned = twoVectorBatch();
  // Assigning over a two-vector batch replaces it with one independent copy, so the later edit
  // shows in assigned but not in copy.
  assigned = copy;
  assigned[0].activations[1] = 7;
  EXPECT_EQ(printed(copy), (std::vector<std::string>{"[9, 4]"}));
  EXPECT_EQ(printed(assigned), (std::vector<std::string>{"[9, 7]"}));
}

TEST(TarnBatch, MoveTakesTheVectors) {
  TarnBatch batch = twoVectorBatch();
  const float* first_activations = batch[0].activations;
  TarnBatch moved(std::move(batch));
  EXPECT_EQ(moved.getBatchSize(), 2U);
  // A moved batch keeps the same activation arrays, not copies of them.
  EXPECT_EQ(moved[0].activations, first_activations);

  TarnBatch assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned[0].activations, first_activations);
  EXPECT_EQ(printed(assigned), (std::vector<std::string>{"[1, 2]", "[(4, 0.5)]"}));
}

}  // namespace
}  // namespace lumora
