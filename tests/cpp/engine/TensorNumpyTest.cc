/*
 * Tests tensorArrays, tensorTopKArrays and tensorCsrArrays, which flatten a tensor into plain
 * vectors plus a shape for numpy. sparseRows builds an allocated sparse tensor with known ids so
 * the expected arrays can be written out by hand. The flat and top-k forms need one row-major
 * block with a fixed nonzero count, which only allocated tensors give, and a single row shrinks to
 * one dimension when single_row_to_vector is set. The CSR form reads any tensor row by row, giving
 * values, ids and row offsets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/EngineTestUtils.h"
#include "engine/ModelTestUtils.h"
#include "lumora/engine/nn/Tensor.h"
#include "lumora/engine/nn/tensor_arrays.h"

namespace lumora::tarn::nn::test {
namespace {

using lumora::test::expectThrowsMessage;

// An allocated tensor (fixed nonzeros) whose row r holds ids {r, r + 3, r + 6} with the given
// activations, as a sparse forward pass leaves it.
TensorPtr sparseRows(const std::vector<std::vector<float>>& activations) {
  // Every row has room for 3 nonzeros out of dim 10, so no row falls back to the dense layout.
  TensorPtr tensor = Tensor::sparse(static_cast<uint32_t>(activations.size()), 10, 3);
  for (uint32_t r = 0; r < activations.size(); r++) {
    TarnVector& row = tensor->getVector(r);
    for (uint32_t i = 0; i < 3; i++) {
      // Row r gets ids r, r + 3 and r + 6; for example, row 1 gets 1, 4 and 7.
      row.active_neurons[i] = r + 3 * i;
      row.activations[i] = activations[r][i];
    }
  }
  return tensor;
}

TEST(TensorNumpy, SparseRowsGiveIdsAndActivationsShapedByRowCount) {
  TensorPtr one = sparseRows({{0.5F, 0.25F, 0.125F}});
  // With the flag set, one row gives the shape {3} rather than {1, 3}.
  TensorArrays vector = tensorArrays(*one, /* single_row_to_vector= */ true);
  EXPECT_TRUE(vector.has_active_neurons);
  EXPECT_EQ(vector.shape, (std::vector<uint64_t>{3}));
  EXPECT_EQ(vector.active_neurons, (std::vector<uint32_t>{0, 3, 6}));
  EXPECT_EQ(vector.activations, (std::vector<float>{0.5F, 0.25F, 0.125F}));
  // Without the flag, the same single row keeps its row dimension.
  EXPECT_EQ(tensorArrays(*one, false).shape, (std::vector<uint64_t>{1, 3}));

  // Two rows stay two-dimensional whatever the flag says, row-major.
  TensorPtr two = sparseRows({{1, 2, 3}, {4, 5, 6}});
  TensorArrays matrix = tensorArrays(*two, true);
  EXPECT_EQ(matrix.shape, (std::vector<uint64_t>{2, 3}));
  // Row 0's ids {0, 3, 6} are followed by row 1's ids {1, 4, 7}.
  EXPECT_EQ(matrix.active_neurons, (std::vector<uint32_t>{0, 3, 6, 1, 4, 7}));
  EXPECT_EQ(matrix.activations, (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(TensorNumpy, TopKGivesLargestFirstWithIds) {
  TensorPtr tensor = sparseRows({{0.1F, 0.7F, 0.2F}, {0.9F, 0.05F, 0.3F}});
  // For k = 2, row 0 gives 0.7 at id 3 and 0.2 at id 6, and row 1 gives 0.9 at id 1 and 0.3 at id
  // 7.
  TensorArrays top = tensorTopKArrays(*tensor, true, 2);
  EXPECT_TRUE(top.has_active_neurons);
  EXPECT_EQ(top.shape, (std::vector<uint64_t>{2, 2}));
  EXPECT_EQ(top.active_neurons, (std::vector<uint32_t>{3, 6, 1, 7}));
  EXPECT_EQ(top.activations, (std::vector<float>{0.7F, 0.2F, 0.9F, 0.3F}));

  TensorPtr one = sparseRows({{0.1F, 0.7F, 0.2F}});
  // A single row with the flag set gives the shape {k}, here {1}.
  EXPECT_EQ(tensorTopKArrays(*one, true, 1).shape, (std::vector<uint64_t>{1}));
  EXPECT_EQ(tensorTopKArrays(*one, false, 3).shape, (std::vector<uint64_t>{1, 3}));
}

// The model's own output tensors convert: dense outputs without ids, yet top-k still names them;
// the arrays are copies that the next pass does not touch.
TEST(TensorNumpy, ModelOutputsConvertAndOutliveTheNextPass) {
  // A small model with 5 dense outputs, as the shape check below confirms.
  SmallNet net = makeSmallNet(4, 8, 5);
  TensorPtr first = net.model->forward({denseTensor({{1, 2, 3, 4}}, 4)}, false).at(0);
  TensorArrays dense = tensorArrays(*first, true);
  // Dense rows carry no ids, so the ids array is left empty.
  EXPECT_FALSE(dense.has_active_neurons);
  EXPECT_TRUE(dense.active_neurons.empty());
  EXPECT_EQ(dense.shape, (std::vector<uint64_t>{5}));
  EXPECT_EQ(dense.activations, activationsOf(first->getVector(0)));

  // Top-k over a dense row still returns ids, which are the positions within the row.
  TensorArrays top = tensorTopKArrays(*first, true, 5);
  EXPECT_TRUE(top.has_active_neurons);
  std::vector<float> sorted = dense.activations;
  std::sort(sorted.rbegin(), sorted.rend());
  EXPECT_EQ(top.activations, sorted);
  for (uint32_t i = 0; i < 5; i++) {
    // Each returned id indexes the dense activations at exactly its returned value.
    EXPECT_EQ(dense.activations[top.active_neurons[i]], top.activations[i]);
  }

  // Held so the check after the next forward pass shows the arrays were not changed by it.
  const std::vector<float> kept = dense.activations;
  TensorPtr second = net.model->forward({denseTensor({{-4, 0, 9, 1}, {2, 2, 2, 2}}, 4)}, false)[0];
  EXPECT_NE(second, first);
  EXPECT_EQ(dense.activations, kept);
  // The second pass has 2 rows, so the flag no longer collapses the shape.
  EXPECT_EQ(tensorArrays(*second, true).shape, (std::vector<uint64_t>{2, 5}));

  // An output sparsity of 0.4 on 10 outputs leaves 4 nonzeros per row, giving the shape {1, 4}.
  SmallNet sparse_net = makeSmallNet(4, 8, 10, /* output_sparsity= */ 0.4F);
  TensorPtr sparse = sparse_net.model->forward({denseTensor({{1, 2, 3, 4}}, 4)}, true)[0];
  TensorArrays with_ids = tensorArrays(*sparse, false);
  EXPECT_TRUE(with_ids.has_active_neurons);
  // The ids come straight from the row that the sparse forward pass chose.
  EXPECT_EQ(with_ids.shape, (std::vector<uint64_t>{1, 4}));
  EXPECT_EQ(with_ids.active_neurons, idsOf(sparse->getVector(0)));
}

TEST(TensorNumpy, TensorsWithoutOneBlockOfRowsFail) {
  const std::string not_fixed =
      "Cannot convert tensor to numpy if the number of nonzeros is not fixed.";
  const std::string ragged = "Cannot convert ragged tensor to numpy.";
  struct Case {
    std::string name;
    TensorPtr tensor;
    std::string message;
  };
  // Rows of equal length still fail when they came from a batch or flat arrays: only allocated
  // tensors promise one row-major block.
  const std::vector<Case> cases = {
      {"converted batch", denseTensor({{1, 2}, {3, 4}}, 2), not_fixed},
      {"from arrays", Tensor::fromArrays({1, 2}, {0.5F, 0.5F}, {1, 1}, 4), not_fixed},
      {"no rows", Tensor::sparse(0, 10, 3), ragged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flat and top-k conversions refuse the same tensors with the same messages.
    expectThrowsMessage<std::runtime_error>([&] { tensorArrays(*c.tensor, true); }, c.message);
    expectThrowsMessage<std::runtime_error>([&] { tensorTopKArrays(*c.tensor, true, 1); },
                                            c.message);
  }
}

TEST(TensorNumpy, CsrArraysReadRowsOfAnyTensor) {
  // Ragged rows from arrays, an empty row among them.
  TensorPtr ragged = Tensor::fromArrays({7, 1, 2}, {0.5F, 1.5F, 2.5F}, {1, 0, 2}, 10);
  TensorCsrArrays csr = tensorCsrArrays(*ragged);
  EXPECT_EQ(csr.values, (std::vector<float>{0.5F, 1.5F, 2.5F}));
  EXPECT_EQ(csr.indices, (std::vector<uint32_t>{7, 1, 2}));
  // The offsets are prefix sums of the row lengths: 0, then 0 + 1, then 1 + 0, then 1 + 2.
  EXPECT_EQ(csr.offsets, (std::vector<uint64_t>{0, 1, 1, 3}));

  // Dense rows list their positions as ids.
  TensorCsrArrays dense = tensorCsrArrays(*denseTensor({{1, 2}, {3, 4}}, 2));
  // Each dense row lists its positions 0 and 1 as its ids.
  EXPECT_EQ(dense.indices, (std::vector<uint32_t>{0, 1, 0, 1}));
  EXPECT_EQ(dense.values, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(dense.offsets, (std::vector<uint64_t>{0, 2, 4}));

  // A tensor with no rows still gives the leading offset 0.
  EXPECT_EQ(tensorCsrArrays(*Tensor::sparse(0, 10, 3)).offsets, (std::vector<uint64_t>{0}));
}

}  // namespace
}  // namespace lumora::tarn::nn::test
