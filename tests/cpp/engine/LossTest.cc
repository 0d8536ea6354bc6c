/*
 * Checks binary and categorical cross entropy, and a Euclidean contrastive loss, against
 * hand-worked numbers and against literal definitions built from their per-element functions.
 * Helpers build computations whose tensors hold chosen dense or sparse rows. A loss made over an
 * output and a label computation is then asked for loss(row) and gradients(row, batch_size), and
 * the test reads the gradients written into the output row. The contrastive loss is reached only
 * by loading a hand-written binary record, after which the test tensors are installed on the
 * loaded computations. The last tests round-trip a loss through saved bytes and feed it truncated
 * and patched bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/EngineTestUtils.h"
#include "lumora/engine/nn/loss/BinaryCrossEntropy.h"
#include "lumora/engine/nn/loss/CategoricalCrossEntropy.h"
#include "lumora/engine/nn/loss/EuclideanContrastive.h"
#include "lumora/engine/nn/ops/Input.h"

namespace lumora::tarn::nn::loss {
namespace {

using test::StubOp;

// One input row: in a sparse row `ids[i]` is the neuron holding `values[i]`, while a dense row
// uses only `values`, with position as neuron.
struct Row {
  std::vector<uint32_t> ids;  // empty for a dense row
  std::vector<float> values;
};

// One computation of dimension `dim` whose tensor holds `rows` (all dense or all sparse with
// fewer entries than `dim`), allocated as a model allocates it: views with zeroed gradients.
ComputationPtr computationWith(uint32_t dim, const std::vector<Row>& rows) {
  // Starts at 1 so a sparse tensor still gets nonzero capacity when every row is empty; otherwise
  // the widest row sets the per-row capacity.
  uint32_t width = 1;
  for (const Row& row : rows) {
    width = std::max<uint32_t>(width, row.values.size());
  }
  // Density is taken from the first row alone, so `rows` must be nonempty and every row must be of
  // one kind.
  const bool dense = rows[0].ids.empty();
  TensorPtr tensor =
      dense ? Tensor::dense(rows.size(), dim) : Tensor::sparse(rows.size(), dim, width);
  for (uint32_t r = 0; r < rows.size(); r++) {
    TarnVector& vector = tensor->getVector(r);
    // Shortening a view row is safe: the tensor owns the storage.
    vector.len = rows[r].values.size();
    std::copy(rows[r].values.begin(), rows[r].values.end(), vector.activations);
    // For dense rows `ids` is empty, so nothing is written to active_neurons.
    std::copy(rows[r].ids.begin(), rows[r].ids.end(), vector.active_neurons);
  }
  // The stub op supplies only the dimension; setTensor then installs exactly these rows for the
  // losses to read.
  ComputationPtr computation = Computation::make(StubOp::make(dim, dim), {});
  computation->setTensor(tensor);
  return computation;
}

// Reads one neuron of a row through findActiveNeuron, by id in a sparse row and by position in a
// dense one.
float valueAt(const TarnVector& row, uint32_t neuron) {
  return row.findActiveNeuron(neuron).activation;
}

// The definitions written out literally: linear searches everywhere.
std::vector<float> literalGradients(const ComparativeLoss& loss, const TarnVector& out,
                                    const TarnVector& labels, uint32_t batch_size) {
  // One gradient per output entry, in entry order, so a repeated id in a sparse output gets a
  // gradient of its own for each of its entries.
  std::vector<float> gradients(out.len);
  for (uint32_t p = 0; p < out.len; p++) {
    uint32_t neuron = out.isDense() ? p : out.active_neurons[p];
    gradients[p] = loss.singleGradient(out.activations[p], valueAt(labels, neuron), batch_size);
  }
  return gradients;
}

// Sums singleLoss over every neuron present on either side, treating a side that lacks the neuron
// as activation 0.
float literalLoss(const ComparativeLoss& loss, const TarnVector& out, const TarnVector& labels) {
  float total = 0;
  // Two dense rows may differ in length; positions past the shorter row read as 0, so lengths 3
  // and 5 give five terms.
  if (out.isDense() && labels.isDense()) {
    for (uint32_t p = 0; p < std::max(out.len, labels.len); p++) {
      total += loss.singleLoss(p < out.len ? out.activations[p] : 0,
                               p < labels.len ? labels.activations[p] : 0);
    }
  } else if (out.isDense()) {
    // A dense output covers every position up to its length, so the sparse labels only need to be
    // looked up.
    for (uint32_t p = 0; p < out.len; p++) {
      total += loss.singleLoss(out.activations[p], valueAt(labels, p));
    }
  } else if (labels.isDense()) {
    for (uint32_t p = 0; p < labels.len; p++) {
      total += loss.singleLoss(valueAt(out, p), labels.activations[p]);
    }
  } else {
    // Sparse against sparse: each output entry is scored against its label, then each label entry
    // whose id the output lacks adds singleLoss(0, label), so no neuron of either side is skipped.
    for (uint32_t p = 0; p < out.len; p++) {
      total += loss.singleLoss(out.activations[p], valueAt(labels, out.active_neurons[p]));
    }
    for (uint32_t q = 0; q < labels.len; q++) {
      if (!out.findActiveNeuron(labels.active_neurons[q]).pos.has_value()) {
        total += loss.singleLoss(0, labels.activations[q]);
      }
    }
  }
  return total;
}

// Both cross entropies share the gradient (label − activation) / batch_size: (1 − 0.25) / 4 =
// 0.1875 and (0 − 0.25) / 4 = −0.0625.
TEST(CrossEntropy, ElementFunctions) {
  for (const std::shared_ptr<ComparativeLoss>& loss : std::vector<std::shared_ptr<ComparativeLoss>>{
           BinaryCrossEntropy::make(ops::Input::make(3), ops::Input::make(3)),
           CategoricalCrossEntropy::make(ops::Input::make(3), ops::Input::make(3))}) {
    EXPECT_FLOAT_EQ(loss->singleGradient(0.25F, 1, 4), 0.1875F);
    EXPECT_FLOAT_EQ(loss->singleGradient(0.25F, 0, 4), -0.0625F);
  }
  auto bce = BinaryCrossEntropy::make(ops::Input::make(3), ops::Input::make(3));
  // A certain miss costs about −log(1e-6) ≈ 13.8 rather than infinity, while a NaN activation
  // still yields NaN.
  EXPECT_NEAR(bce->singleLoss(0, 1), 13.8155F, 1e-3);
  EXPECT_NEAR(bce->singleLoss(1, 0), 13.8023F, 1e-3);
  EXPECT_NEAR(bce->singleLoss(0.5F, 1), -std::log(0.5F), 1e-6);
  EXPECT_TRUE(std::isnan(bce->singleLoss(NAN, 1)));

  auto ce = CategoricalCrossEntropy::make(ops::Input::make(3), ops::Input::make(3));
  // Categorical terms scale with the label: label 0 gives exactly 0, and label 2 at activation 0.5
  // doubles −log 0.5.
  EXPECT_EQ(ce->singleLoss(0.3F, 0), 0.0F);
  EXPECT_NEAR(ce->singleLoss(0, 1), -std::log(1e-6F), 1e-4);
  EXPECT_NEAR(ce->singleLoss(0.5F, 2), -2 * std::log(0.5F), 1e-6);
  EXPECT_TRUE(std::isnan(ce->singleLoss(NAN, 1)));
}

// Both makers compare output and label dimensions when the loss is constructed.
TEST(CrossEntropy, DimensionsMustMatch) {
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [] { CategoricalCrossEntropy::make(ops::Input::make(10), ops::Input::make(12)); },
      "Cannot have comparative loss between output of dimension 10 and labels of dimension 12.");
  lumora::test::expectThrowsMessage<std::invalid_argument>(
      [] { BinaryCrossEntropy::make(ops::Input::make(10), ops::Input::make(12)); },
      "Cannot have comparative loss between output of dimension 10 and labels of dimension 12.");
}

// The output carries neurons 3 and 8 and the labels only neuron 3, so only −log(0.7) counts,
// because neuron 8's label is 0.
TEST(CategoricalCrossEntropy, SparseRowsAgainstSparseLabels) {
  ComputationPtr output = computationWith(10, {{{3, 8}, {0.7F, 0.3F}}});
  ComputationPtr labels = computationWith(10, {{{3}, {1}}});
  auto loss = CategoricalCrossEntropy::make(output, labels);
  EXPECT_NEAR(loss->loss(0), -std::log(0.7F), 1e-6);
  loss->gradients(0, 1);
  const TarnVector& out = output->tensor()->getVector(0);
  // Batch size 1: neuron 3 gets 1 − 0.7 = 0.3 and neuron 8 gets 0 − 0.3.
  EXPECT_FLOAT_EQ(out.gradients[0], 0.3F);
  EXPECT_FLOAT_EQ(out.gradients[1], -0.3F);

  // A label the output does not carry adds to the loss but receives no gradient.
  ComputationPtr missing = computationWith(10, {{{5}, {1}}});
  auto loss_missing = CategoricalCrossEntropy::make(output, missing);
  // Neuron 5 is absent from the output, so its label meets activation 0, which costs −log(1e-6).
  EXPECT_NEAR(loss_missing->loss(0), -std::log(1e-6F), 1e-4);
  loss_missing->gradients(0, 2);
  // With batch 2 and labels of 0 at both carried neurons: −0.7 / 2 and −0.3 / 2. These replace the
  // earlier 0.3 and −0.3 rather than adding to them.
  EXPECT_FLOAT_EQ(out.gradients[0], -0.35F);
  EXPECT_FLOAT_EQ(out.gradients[1], -0.15F);
}

TEST(ComparativeLoss, MatchesTheLiteralDefinition) {
  // Random rows of every density pairing, with repeated ids in sparse rows: the first
  // occurrence of an id is its value.
  std::mt19937 generator(11);
  const uint32_t dim = 24;
  // Dense rows fill all `dim` positions; sparse rows take 1 to 12 entries at random ids, repeats
  // allowed, with about one value in three set to 0 so zero labels and zero activations both
  // occur.
  auto randomRow = [&](bool dense) {
    Row row;
    std::uniform_real_distribution<float> value(0.01F, 1);
    if (dense) {
      for (uint32_t i = 0; i < dim; i++) {
        row.values.push_back(value(generator));
      }
      return row;
    }
    std::uniform_int_distribution<uint32_t> id(0, dim - 1);
    uint32_t len = 1 + generator() % 12;
    for (uint32_t i = 0; i < len; i++) {
      row.ids.push_back(id(generator));
      row.values.push_back(generator() % 3 == 0 ? 0 : value(generator));
    }
    return row;
  };
  // All four pairings of output and label density, 20 rows each, against both cross entropies.
  for (bool out_dense : {true, false}) {
    for (bool label_dense : {true, false}) {
      std::vector<Row> out_rows;
      std::vector<Row> label_rows;
      for (int r = 0; r < 20; r++) {
        out_rows.push_back(randomRow(out_dense));
        label_rows.push_back(randomRow(label_dense));
      }
      ComputationPtr output = computationWith(dim, out_rows);
      ComputationPtr labels = computationWith(dim, label_rows);
      std::vector<std::shared_ptr<ComparativeLoss>> losses = {
          BinaryCrossEntropy::make(output, labels), CategoricalCrossEntropy::make(output, labels)};
      for (const auto& loss : losses) {
        for (uint32_t r = 0; r < 20; r++) {
          SCOPED_TRACE(::testing::Message() << out_dense << label_dense << " row " << r);
          const TarnVector& out = output->tensor()->getVector(r);
          const TarnVector& label = labels->tensor()->getVector(r);
          // Exact float equality: the loss must add the same terms in the same order as
          // literalLoss.
          EXPECT_EQ(loss->loss(r), literalLoss(*loss, out, label));
          // Each row's gradients are computed just before they are read, with batch size 20 as in
          // the literal.
          loss->gradients(r, 20);
          std::vector<float> gradients(out.len);
          std::copy_n(out.gradients, out.len, gradients.begin());
          EXPECT_EQ(gradients, literalGradients(*loss, out, label, 20));
        }
      }
    }
  }
}

// A Euclidean contrastive loss, which exists only in saved models, read from a record over new
// input computations of the given dims; the tensors are then installed on what was loaded.
std::shared_ptr<Loss> contrastive(const std::vector<TensorPtr>& tensors, float margin) {
  // Written field by field in the order the loaded record holds them: type id and name, object id,
  // the two output computations, the label computation, then the margin; each Input takes its dim
  // from the matching tensor.
  const std::string type_name = "lumora::tarn::nn::loss::EuclideanContrastive";
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    // Type id 50 and object id 1000 stay clear of the ids the archive gives the computations.
    archive(uint32_t{0x80000000U | 50}, type_name, uint32_t{0x80000000U | 1000},
            ops::Input::make(tensors[0]->dim()), ops::Input::make(tensors[1]->dim()),
            ops::Input::make(tensors[2]->dim()), margin);
  }
  // The loaded loss holds fresh computations, so the caller's tensors are set on them: tensors[0]
  // and tensors[1] as outputs, tensors[2] as labels.
  std::shared_ptr<Loss> loss = test::loadRecord<Loss>(out.str());
  loss->outputsUsed()[0]->setTensor(tensors[0]);
  loss->outputsUsed()[1]->setTensor(tensors[1]);
  loss->labels()[0]->setTensor(tensors[2]);
  return loss;
}

TEST(EuclideanContrastive, LossAndGradients) {
  // Row 0: distance 0.5, label 0 (dissimilar); row 1: distance 0, label 1. Margin 1.
  const uint32_t batch_size = 4;
  TensorPtr x1 = computationWith(3, {{{}, {0.5F, 0, 0}}, {{}, {1, 2, 3}}})->tensor();
  TensorPtr x2 = computationWith(3, {{{}, {0, 0, 0}}, {{}, {1, 2, 3}}})->tensor();
  TensorPtr labels = computationWith(1, {{{}, {0}}, {{}, {1}}})->tensor();
  std::shared_ptr<Loss> loss = contrastive({x1, x2, labels}, 1.0F);
  ASSERT_EQ(loss->outputsUsed().size(), 2U);
  EXPECT_EQ(loss->labels().size(), 1U);
  // A dissimilar pair at distance 0.5 under margin 1: 0.25 equals (1 − 0.5)².
  EXPECT_FLOAT_EQ(loss->loss(0), 0.25F);

  // g = -(0.5 / 0.5) / B; x1 decreases and x2 increases by (x1 - x2) g, added to what is there.
  x1->getVector(0).gradients[0] = 1.0F;
  loss->gradients(0, batch_size);
  const float g = -1.0F / batch_size;
  // With g = −0.25, x1 becomes 1 + 0.125 = 1.125 and x2 gets −0.125; coordinate 1 has a difference
  // of 0 and stays 0.
  EXPECT_FLOAT_EQ(x1->getVector(0).gradients[0], 1.0F - 0.5F * g);
  EXPECT_FLOAT_EQ(x2->getVector(0).gradients[0], 0.5F * g);
  EXPECT_EQ(x1->getVector(0).gradients[1], 0.0F);

  // Distance 0: no loss, gradients untouched.
  x1->getVector(1).gradients[2] = 0.75F;
  EXPECT_EQ(loss->loss(1), 0.0F);
  loss->gradients(1, batch_size);
  EXPECT_EQ(x1->getVector(1).gradients[2], 0.75F);
  EXPECT_EQ(x2->getVector(1).gradients[2], 0.0F);

  // Similar pair at squared distance 4: y·s/2.
  x2->getVector(1).activations[0] = 3;
  // x1 − x2 = (−2, 0, 0) gives squared distance 4, and with label 1 the loss is 1 · 4 / 2 = 2.
  EXPECT_FLOAT_EQ(loss->loss(1), 2.0F);
}

// Names and the label dimension survive a save and load, the saved bytes carry the class's full
// type name, and the loaded object is again a CategoricalCrossEntropy.
TEST(CategoricalCrossEntropy, SaveAndLoad) {
  ComputationPtr output = ops::Input::make(6);
  ComputationPtr labels = ops::Input::make(6);
  output->setName("tensor_1");
  labels->setName("tensor_2");
  std::shared_ptr<Loss> loss = CategoricalCrossEntropy::make(output, labels);
  const std::string bytes = test::savedBytes(loss);
  EXPECT_NE(bytes.find("lumora::tarn::nn::loss::CategoricalCrossEntropy"), std::string::npos);

  std::shared_ptr<Loss> back = test::loadRecord<Loss>(bytes);
  ASSERT_NE(std::dynamic_pointer_cast<CategoricalCrossEntropy>(back), nullptr);
  ASSERT_EQ(back->outputsUsed().size(), 1U);
  EXPECT_EQ(back->outputsUsed()[0]->name(), "tensor_1");
  EXPECT_EQ(back->labels()[0]->name(), "tensor_2");
  EXPECT_EQ(back->labels()[0]->dim(), 6U);

  // BinaryCrossEntropy also comes back as its own type.
  std::shared_ptr<Loss> bce = BinaryCrossEntropy::make(output, labels);
  EXPECT_NE(
      std::dynamic_pointer_cast<BinaryCrossEntropy>(test::loadRecord<Loss>(test::savedBytes(bce))),
      nullptr);
}

// Loading is expected to reject damaged bytes with a runtime_error; the bytes start from a valid
// record so that each failure comes from the damage alone.
TEST(CategoricalCrossEntropy, HostileBytesAreRefused) {
  ComputationPtr output = ops::Input::make(6);
  ComputationPtr labels = ops::Input::make(4);
  output->setName("tensor_1");
  labels->setName("tensor_2");
  // Saved with equal dims, then the label dim patched below to disagree.
  ComputationPtr same_dim = ops::Input::make(6);
  same_dim->setName("tensor_2");
  const std::string good =
      test::savedBytes(std::shared_ptr<Loss>(CategoricalCrossEntropy::make(output, same_dim)));
  ASSERT_NO_THROW(test::loadRecord<Loss>(good));
  // Every proper prefix, from empty up to one byte short, must fail.
  for (size_t size = 0; size < good.size(); size++) {
    EXPECT_THROW(test::loadRecord<Loss>(good.substr(0, size)), std::runtime_error) << size;
  }
  // A length of 2^60 cannot fit in the remaining bytes; placed before each known string, it must
  // make loading fail rather than read on.
  const uint64_t huge = uint64_t{1} << 60;
  for (const std::string& text :
       {std::string("tensor_1"), std::string("tensor_2"), output->op()->name(),
        std::string("lumora::tarn::nn::loss"), std::string("lumora::tarn::nn::ops")}) {
    EXPECT_THROW(test::loadRecord<Loss>(test::withLengthBefore(good, text, huge)),
                 std::runtime_error)
        << text;
  }
  // Label computation of another dimension than the output.
  std::string mismatched = good;
  // find gives the first occurrence of the label op's name. The byte right after it is set to 4,
  // which the expected message shows changes the label dimension from 6 to 4 while the rest of the
  // record stays readable.
  size_t second_name = mismatched.find(same_dim->op()->name());
  ASSERT_NE(second_name, std::string::npos);
  mismatched[second_name + same_dim->op()->name().size()] = 4;
  // The record still parses, so the failure must come from the dimension check on load.
  lumora::test::expectThrowsMessage<std::runtime_error>(
      [&] { test::loadRecord<Loss>(mismatched); },
      "Unable to load CategoricalCrossEntropy: the output has dimension 6 but the labels have "
      "dimension 4.");
}

}  // namespace
}  // namespace lumora::tarn::nn::loss
