#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <cereal/access.hpp>
#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "TestUtils.h"
#include "lumora/dataset/mach/MachIndex.h"
#include "lumora/engine/layers/LshIndex.h"
#include "lumora/engine/layers/MachNeuronIndex.h"
#include "lumora/engine/layers/RandomSampler.h"
#include "lumora/engine/layers/SamplingConfig.h"
#include "lumora/hashing/HashFunction.h"
#include "lumora/hashtable/SampledHashTable.h"
#include "lumora/module/Random.h"
#include "lumora/module/TarnVector.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::tarn::nn {
namespace {

std::vector<uint32_t> queryIds(const NeuronIndex& index, const TarnVector& input, uint32_t n,
                               const TarnVector* labels = nullptr) {
  TarnVector output(n, /* is_dense= */ false, /* has_gradients= */ false);
  index.query(input, output, labels);
  return std::vector<uint32_t>(output.active_neurons, output.active_neurons + n);
}

std::shared_ptr<LshIndex> makeLsh(uint32_t dim, uint32_t input_dim) {
  auto config = DWTASamplingConfig(8, 2, 6, 8, 4, std::nullopt);
  return std::dynamic_pointer_cast<LshIndex>(config.getNeuronIndex(dim, input_dim));
}

TEST(NeuronIndex, LshLabelsComeFirst) {
  auto index = makeLsh(100, 16);
  std::vector<float> weights(100 * 16);
  for (size_t i = 0; i < weights.size(); i++) {
    weights[i] = static_cast<float>((i * 7919) % 101) / 101.0F;
  }
  index->buildIndex(weights, 100, false);
  TarnVector input = TarnVector::makeDenseVector(std::vector<float>(16, 0.3F));
  TarnVector labels = TarnVector::makeSparseVector({5, 9}, {1.0F, 1.0F});
  auto ids = queryIds(*index, input, 4, &labels);
  EXPECT_EQ(ids[0], 5U);
  EXPECT_EQ(ids[1], 9U);
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 4U);
  // A dense label vector names its non-zero positions.
  std::vector<float> dense_labels(100, 0.0F);
  dense_labels[7] = 1.0F;
  TarnVector dense = TarnVector::makeDenseVector(dense_labels);
  EXPECT_EQ(queryIds(*index, input, 3, &dense)[0], 7U);
  // A label listed twice takes two slots.
  TarnVector twice = TarnVector::makeSparseVector({3, 3}, {1.0F, 1.0F});
  auto repeated = queryIds(*index, input, 4, &twice);
  EXPECT_EQ(repeated[0], 3U);
  EXPECT_EQ(repeated[1], 3U);
  // Every neuron once when n = dim.
  auto all = queryIds(*index, input, 100, &labels);
  EXPECT_EQ(std::set<uint32_t>(all.begin(), all.end()).size(), 100U);
}

std::string savedTable(const hashtable::SampledHashTable& table) {
  std::ostringstream out;
  table.saveToStream(out);
  return out.str();
}

TEST(NeuronIndex, LshRebuildFillsTheSameTablesOnAnyThreadCount) {
  // 1000 neurons: many tiles of rows and a short last one; the rebuild is repeated to reuse its
  // buffers. The expected tables come from hashing every row on its own.
  auto index = DWTASamplingConfig::autotune(1000, 0.05F, false)->getNeuronIndex(1000, 40);
  auto lsh = std::dynamic_pointer_cast<LshIndex>(index);
  ASSERT_NE(lsh, nullptr);
  std::mt19937 generator(3);
  std::normal_distribution<float> weight(0.0F, 0.1F);
  std::vector<float> weights(1000 * 40);
  for (float& w : weights) {
    // Rounded so that ties occur.
    w = std::round(weight(generator) * 20.0F) / 20.0F;
  }
  const hashing::HashFunction& hash_fn = *lsh->hashFn();
  std::vector<uint32_t> hashes(1000 * hash_fn.numTables());
  for (uint32_t n = 0; n < 1000; n++) {
    hash_fn.hashSingleDense(weights.data() + n * 40, 40, hashes.data() + n * hash_fn.numTables());
  }
  lsh->hashTable()->clearTables();
  lsh->hashTable()->insertSequential(1000, 0, hashes.data());
  const std::string expected = savedTable(*lsh->hashTable());

  const int threads = omp_get_max_threads();
  for (int count : {1, 8, 3}) {
    omp_set_num_threads(count);
    lsh->buildIndex(weights, 1000, false);
    EXPECT_EQ(savedTable(*lsh->hashTable()), expected) << count << " threads";
  }
  omp_set_num_threads(threads);
}

TEST(NeuronIndex, LshUnbuiltFillsFromPermutationWindow) {
  auto index = makeLsh(50, 16);
  TarnVector input = TarnVector::makeDenseVector(std::vector<float>(16, 0.7F));
  uint32_t hashes[8];
  index->hashFn()->hashSingleDense(input.activations, 16, hashes);
  uint32_t start = mixNeuronSeed(hashes[0]) % 50;
  auto ids = queryIds(*index, input, 10);
  std::set<uint32_t> expected;
  for (uint32_t k = 0; k < 10; k++) {
    expected.insert(index->randNeurons()[(start + k) % 50]);
  }
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()), expected);
}

TEST(NeuronIndex, LshSaveLoadAnswersIdentically) {
  auto index = makeLsh(64, 8);
  std::vector<float> weights(64 * 8);
  for (size_t i = 0; i < weights.size(); i++) {
    weights[i] = static_cast<float>((i * 31) % 17) - 8.0F;
  }
  index->buildIndex(weights, 64, false);
  std::stringstream stream;
  // Saved through the base pointer, as layers hold it.
  archive::saveBinary(std::shared_ptr<NeuronIndex>(index), stream);
  std::shared_ptr<NeuronIndex> loaded;
  archive::loadBinary(loaded, stream);
  for (int sample = 0; sample < 20; sample++) {
    std::vector<float> values(8);
    for (int i = 0; i < 8; i++) {
      values[i] = static_cast<float>((sample * 13 + i * 5) % 11);
    }
    TarnVector input = TarnVector::makeDenseVector(values);
    EXPECT_EQ(queryIds(*index, input, 12), queryIds(*loaded, input, 12));
  }
}

// A table naming a neuron past the layer would make queries read past the weights.
TEST(NeuronIndex, LshLoadRejectsTableIdAtOrAboveDim) {
  auto config = DWTASamplingConfig(2, 2, 6, 8, 4, std::nullopt);
  auto table = config.getHashTable();
  std::vector<uint32_t> hashes = {1, 2};
  uint32_t id = 10;
  table->insert(1, &id, hashes.data());
  std::shared_ptr<NeuronIndex> index = LshIndex::make(10, config.getHashFunction(8), table);
  std::stringstream stream;
  archive::saveBinary(index, stream);
  std::shared_ptr<NeuronIndex> loaded;
  EXPECT_THROW(archive::loadBinary(loaded, stream), std::runtime_error);
  EXPECT_EQ(loaded, nullptr);
}

// Only the valid slots must name neurons of the layer: a stale slot beyond its bucket's count is
// never read, so it does not make the index unloadable.
TEST(NeuronIndex, LshLoadAcceptsStaleSlotAtOrAboveDim) {
  auto config = DWTASamplingConfig(2, 2, 6, 8, 4, std::nullopt);
  auto table = config.getHashTable();
  std::vector<uint32_t> hashes = {1, 2};
  uint32_t id = 10;
  table->insert(1, &id, hashes.data());
  table->clearTables();
  id = 3;
  std::vector<uint32_t> other_hashes = {0, 0};
  table->insert(1, &id, other_hashes.data());
  std::shared_ptr<NeuronIndex> index = LshIndex::make(10, config.getHashFunction(8), table);
  std::stringstream stream;
  archive::saveBinary(index, stream);
  std::shared_ptr<NeuronIndex> loaded;
  archive::loadBinary(loaded, stream);
  auto lsh = std::dynamic_pointer_cast<LshIndex>(loaded);
  ASSERT_NE(lsh, nullptr);
  EXPECT_EQ(lsh->hashTable()->maxElement(), 3u);
}

TEST(NeuronIndex, LshSurplusIsCutToN) {
  auto index = makeLsh(200, 4);
  // Identical rows share every bucket: the buckets yield far more than n.
  index->buildIndex(std::vector<float>(200 * 4, 1.0F), 200, false);
  TarnVector input = TarnVector::makeDenseVector({1.0F, 1.0F, 1.0F, 1.0F});
  auto ids = queryIds(*index, input, 6);
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 6U);
}

/// Input row r of the label-insertion tests: rows differ, so their hashes do.
TarnVector insertionInput(uint32_t row) {
  std::vector<float> values(16);
  for (uint32_t i = 0; i < 16; i++) {
    values[i] = std::sin(static_cast<float>(row * 13 + i * 7));
  }
  return TarnVector::makeDenseVector(values);
}

TEST(NeuronIndex, LshLabelInsertionsWaitForTheBatchAndFollowRowOrder) {
  // Empty tables of one slot per bucket: every label is missing, and a bucket keeps the label
  // inserted last, so the order of the insertions shows in the tables.
  constexpr uint32_t kDim = 500;
  constexpr uint32_t kRows = 300;
  auto hash_fn = DWTASamplingConfig(8, 2, 6, 8, 1, std::nullopt).getHashFunction(16);
  auto make = [&] {
    auto index = LshIndex::make(kDim, hash_fn, hashtable::SampledHashTable::make(8, 1, 64, 5, 100));
    index->insertLabelsIfNotFound();
    return index;
  };
  auto query_row = [](LshIndex& index, uint32_t row) {
    TarnVector input = insertionInput(row);
    TarnVector labels = TarnVector::makeSparseVector({(row * 7) % kDim}, {1.0F});
    TarnVector output(4, /* is_dense= */ false, /* has_gradients= */ false);
    index.queryForTraining(input, output, &labels, row);
  };
  const std::string empty = savedTable(*make()->hashTable());

  // Rows in order on one thread; the tables change only in the batch step.
  auto in_order = make();
  in_order->beginTrainingBatch();
  for (uint32_t row = 0; row < kRows; row++) {
    query_row(*in_order, row);
  }
  EXPECT_EQ(savedTable(*in_order->hashTable()), empty);
  in_order->applyTrainingBatch();
  const std::string expected = savedTable(*in_order->hashTable());
  EXPECT_NE(expected, empty);

  // Rows backwards, on all threads: the same tables.
  auto threaded = make();
  threaded->beginTrainingBatch();
  parallelFor(
      0, kRows,
      [&](int64_t turn) { query_row(*threaded, kRows - 1 - static_cast<uint32_t>(turn)); },
      Schedule::Dynamic);
  threaded->applyTrainingBatch();
  EXPECT_EQ(savedTable(*threaded->hashTable()), expected);

  // Rows without the batch steps change nothing, also once the next batch has begun.
  auto skipped = make();
  for (uint32_t row = 0; row < kRows; row++) {
    query_row(*skipped, row);
  }
  for (uint32_t row = 0; row < kRows; row++) {
    query_row(*in_order, row);
  }
  for (const auto& index : {skipped, in_order}) {
    index->beginTrainingBatch();
    index->applyTrainingBatch();
  }
  EXPECT_EQ(savedTable(*skipped->hashTable()), empty);
  EXPECT_EQ(savedTable(*in_order->hashTable()), expected);

  // Two rows of one input: the later row's label is the one its buckets keep.
  auto two_rows = make();
  two_rows->beginTrainingBatch();
  TarnVector input = insertionInput(0);
  TarnVector output(4, /* is_dense= */ false, /* has_gradients= */ false);
  TarnVector first = TarnVector::makeSparseVector({11}, {1.0F});
  TarnVector second = TarnVector::makeSparseVector({22}, {1.0F});
  two_rows->queryForTraining(input, output, &second, 1);
  two_rows->queryForTraining(input, output, &first, 0);
  two_rows->applyTrainingBatch();
  EXPECT_EQ(queryIds(*two_rows, input, 1), std::vector<uint32_t>{22});
}

TEST(NeuronIndex, LshQueryOrderDoesNotDependOnTheThreadsHistory) {
  // With label insertion on, a thread's earlier queries used to leave their mark on the order in
  // which it listed the next query's neurons. Without labels nothing is inserted: only the order
  // can change. A few seeds, as the tables' contents decide whether it shows.
  for (uint32_t seed = 1; seed <= 4; seed++) {
    setGlobalSeed(seed);
    auto index = makeLsh(400, 16);
    std::vector<float> weights(400 * 16);
    for (size_t i = 0; i < weights.size(); i++) {
      weights[i] = std::sin(static_cast<float>(i));
    }
    index->buildIndex(weights, 400, false);
    index->insertLabelsIfNotFound();
    auto answers = [&] {
      std::vector<std::vector<uint32_t>> ids;
      for (uint32_t row = 0; row < 100; row++) {
        ids.push_back(queryIds(*index, insertionInput(row), 40));
      }
      return ids;
    };
    std::vector<std::vector<uint32_t>> fresh;
    std::thread([&] { fresh = answers(); }).join();
    queryIds(*index, insertionInput(99), 400);  // a large query first
    EXPECT_EQ(answers(), fresh) << "seed " << seed;
  }
}

TEST(NeuronIndex, RandomSamplerWindowWraps) {
  RandomSampler sampler(10);
  // Find a first value whose window starts at 8.
  float value = 0.0F;
  for (uint32_t bits = 1;; bits++) {
    if (mixNeuronSeed(bits) % 10 == 8) {
      value = std::bit_cast<float>(bits);
      break;
    }
  }
  TarnVector input = TarnVector::makeDenseVector({value});
  const auto& rand = sampler.randNeurons();
  EXPECT_EQ(queryIds(sampler, input, 4),
            (std::vector<uint32_t>{rand[8], rand[9], rand[0], rand[1]}));
  TarnVector labels = TarnVector::makeSparseVector({2}, {1.0F});
  auto with_label = queryIds(sampler, input, 3, &labels);
  EXPECT_EQ(with_label, (std::vector<uint32_t>{2, rand[8], rand[9]}));
}

class MachNeuronIndexTest : public testing::Test {
 protected:
  void SetUp() override {
    mach_ = dataset::mach::MachIndex::make(1000, 1);
    for (uint32_t entity = 0; entity < 300; entity++) {
      mach_->insert(entity, {entity * 3});
    }
    index_ = std::make_shared<MachNeuronIndex>(mach_);
  }
  std::shared_ptr<dataset::mach::MachIndex> mach_;
  std::shared_ptr<MachNeuronIndex> index_;
};

TEST_F(MachNeuronIndexTest, ExactAndPaddedBuckets) {
  TarnVector input = TarnVector::makeDenseVector({0.25F, 1.0F});
  auto exact = queryIds(*index_, input, 300);
  EXPECT_EQ(std::set<uint32_t>(exact.begin(), exact.end()),
            std::set<uint32_t>(mach_->nonemptyBuckets().begin(), mach_->nonemptyBuckets().end()));
  auto padded = queryIds(*index_, input, 310);
  EXPECT_EQ(std::set<uint32_t>(padded.begin(), padded.end()).size(), 310U);
  EXPECT_EQ(padded, queryIds(*index_, input, 310));
  for (uint32_t bits = 0; bits < 10000; bits++) {
    uint32_t first = bits * 2654435761U;
    TarnVector random_input = TarnVector::makeDenseVector({std::bit_cast<float>(first)});
    auto ids = queryIds(*index_, random_input, 310);
    ASSERT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), 310U) << first;
  }
}

TEST_F(MachNeuronIndexTest, SeesIndexChangesBetweenQueries) {
  TarnVector input = TarnVector::makeDenseVector({0.5F});
  auto before = queryIds(*index_, input, 300);
  EXPECT_EQ(std::count(before.begin(), before.end(), 1U), 0);
  mach_->insert(5000, {1});
  auto after = queryIds(*index_, input, 301);
  EXPECT_EQ(std::count(after.begin(), after.end(), 1U), 1);
}

// The MACH index is shared with the featurizer's blocks, so it may be saved as a reference; one
// naming an object of another class was taken as the index.
TEST_F(MachNeuronIndexTest, IndexReferringToAnotherObjectIsRefused) {
  std::stringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    archive(std::shared_ptr<NeuronIndex>(index_), uint32_t{1});  // object 1 is this neuron index
  }
  archive::InputScope scope(stream);
  cereal::BinaryInputArchive archive(stream);
  archive::loadPolymorphic<NeuronIndex>(archive, "test", "index");
  std::unique_ptr<MachNeuronIndex> loaded(cereal::access::construct<MachNeuronIndex>());
  test::expectThrowsMessage<std::runtime_error>(
      [&] { loaded->load(archive); },
      "Unable to load MachNeuronIndex: field 'index' refers to an object of another class.");
}

}  // namespace
}  // namespace lumora::tarn::nn
