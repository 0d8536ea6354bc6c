// A model holding a Concatenate, a LayerNorm and a Tanh op, as saved models bring them in. The
// counter test reads process-wide op counters, hence this suite's own executable.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "engine/OpFixtureUtils.h"
#include "lumora/engine/nn/OpNameCounter.h"

namespace lumora::tarn::nn::test {
namespace {

std::string savedModel(const model::ModelPtr& model) {
  std::stringstream stream;
  model->saveStream(stream);
  return stream.str();
}

model::ModelPtr loadModel(const std::string& bytes) {
  std::istringstream in(bytes);
  return model::Model::loadStream(in);
}

uint32_t counterOf(OpKind kind) {
  const std::string name = nextOpName(kind);
  return static_cast<uint32_t>(std::stoul(name.substr(name.rfind('_') + 1)));
}

TEST(OpFixtureModel, LoadingAdvancesOnlyTheDefaultConstructedCounters) {
  FixtureNet net = makeFixtureNet();
  const std::string bytes = savedModel(net.model);

  const std::map<OpKind, uint32_t> advance = {{OpKind::Concatenate, 1}, {OpKind::LayerNorm, 1},
                                              {OpKind::Tanh, 1},        {OpKind::FullyConnected, 0},
                                              {OpKind::Embedding, 0},   {OpKind::RobeZ, 0},
                                              {OpKind::Input, 0}};
  std::map<OpKind, uint32_t> before;
  for (const auto& [kind, _] : advance) {
    before[kind] = counterOf(kind);
  }
  auto loaded = loadModel(bytes);
  for (const auto& [kind, expected] : advance) {
    // Reading a counter advances it too, hence the 1.
    EXPECT_EQ(counterOf(kind), before[kind] + 1 + expected) << static_cast<int>(kind);
  }
  // The loaded ops keep their saved names.
  ASSERT_EQ(loaded->ops().size(), net.model->ops().size());
  for (size_t i = 0; i < loaded->ops().size(); i++) {
    EXPECT_EQ(loaded->ops()[i]->name(), net.model->ops()[i]->name());
  }
}

TEST(OpFixtureModel, TrainsAndPredictsTheSameAfterLoading) {
  FixtureNet net = makeFixtureNet();
  for (int step = 0; step < 3; step++) {
    trainFixtureNet(net);
  }
  auto loaded = loadModel(savedModel(net.model));
  EXPECT_EQ(loaded->summary(), net.model->summary());

  auto a = denseTensor({{1, 2, 0, 0, 1, 0}, {0, 0, 1, 1, 0, 2}, {3, 0, 0, 0, 0, 1}}, 6);
  auto b = sparseTensor({{0, 3}, {5}, {1, 2, 4}}, 6);
  for (bool use_sparsity : {false, true}) {
    auto expected = net.model->forward({a, b}, use_sparsity)[0];
    auto actual = loaded->forward({a, b}, use_sparsity)[0];
    for (uint32_t r = 0; r < 3; r++) {
      EXPECT_EQ(activationsOf(actual->getVector(r)), activationsOf(expected->getVector(r)));
    }
  }

  // Training goes on after loading; the summary describes every op.
  trainFixtureNet(net);
  const std::string summary = net.model->summary();
  for (const char* line : {"Concatenate(", "LayerNorm(", "Tanh("}) {
    EXPECT_NE(summary.find(line), std::string::npos) << line;
  }
}

TEST(OpFixtureModel, TruncatedOrCorruptedOpBodiesFail) {
  FixtureNet net = makeFixtureNet();
  trainFixtureNet(net);
  const std::string bytes = savedModel(net.model);
  ASSERT_NO_THROW(loadModel(bytes));

  for (const OpPtr& op : {OpPtr(net.concat_op), OpPtr(net.norm_op), OpPtr(net.tanh_op)}) {
    SCOPED_TRACE(op->name());
    const size_t name_at = bytes.find(op->name());
    ASSERT_NE(name_at, std::string::npos);
    const size_t body_end = name_at + savedRecord(op).size() - (savedRecord(op).find(op->name()));
    // Cuts inside the body, from its name length to its last byte.
    for (size_t cut = name_at - 8; cut < body_end; cut += 3) {
      EXPECT_THROW(loadModel(bytes.substr(0, cut)), std::runtime_error) << "cut at " << cut;
    }
    EXPECT_THROW(loadModel(withLengthBefore(bytes, op->name(), 1ULL << 50)), std::runtime_error);
  }
  // The first array count after each name (Tanh has none: its dim is a plain u32).
  for (const OpPtr& op : {OpPtr(net.concat_op), OpPtr(net.norm_op)}) {
    const size_t count_at = bytes.find(op->name()) + op->name().size();
    EXPECT_THROW(loadModel(withU64At(bytes, count_at, 1ULL << 40)), std::runtime_error)
        << op->name();
  }
}

}  // namespace
}  // namespace lumora::tarn::nn::test
