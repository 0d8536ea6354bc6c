/*
 * Tests RlhfSampler, which stores input and label vector pairs per document, up to a maximum
 * number of documents and a fixed number of pairs each, and draws pairs back to balance training.
 * addPair puts the document id in the input's single active index and a running number in the
 * label's, so drawn can read both back. The tests check how draws spread across documents, the
 * limits on documents and on pairs per document, that a loaded sampler's generator starts over,
 * and that forged archives are refused with specific messages.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "AutomlTestUtils.h"
#include "TestUtils.h"
#include "lumora/automl/model/RlhfSampler.h"

namespace lumora::automl::axm {
namespace {

/// A pair whose input names its document and whose label numbers it.
void addPair(RlhfSampler& sampler, uint32_t doc, uint32_t number) {
  sampler.addSample(doc, TarnVector::singleElementSparseVector(doc, 1.0F),
                    TarnVector::singleElementSparseVector(number, 1.0F));
}

// Returns the document and pair number of each pair drawn for a request of n.
std::vector<std::pair<uint32_t, uint32_t>> drawn(RlhfSampler& sampler, uint64_t n) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (const auto& [input, label] : sampler.balancingSamples(n)) {
    pairs.emplace_back(input.active_neurons[0], label.active_neurons[0]);
  }
  return pairs;
}

TEST(RlhfSampler, BalancingDrawsEveryDocumentPerPassThenDistinctOnes) {
  // Room for 10 documents with at most 4 pairs each.
  RlhfSampler sampler(10, 4);
  for (uint32_t doc : {3U, 8U, 5U}) {
    for (uint32_t i = 0; i < 3; i++) {
      addPair(sampler, doc, i);
    }
  }
  std::map<uint32_t, int> per_doc;
  // Seven draws over three documents: two passes give each document two, and the seventh draw goes
  // to one of them.
  for (const auto& [doc, number] : drawn(sampler, 7)) {
    per_doc[doc]++;
    EXPECT_LT(number, 3U);
  }
  ASSERT_EQ(per_doc.size(), 3U);
  int extra = 0;
  for (const auto& [doc, count] : per_doc) {
    EXPECT_TRUE(count == 2 || count == 3);
    extra += count - 2;
  }
  EXPECT_EQ(extra, 1);
  // Asking for nothing returns nothing without drawing.
  EXPECT_TRUE(sampler.balancingSamples(0).empty());

  RlhfSampler empty(10, 4);
  EXPECT_TRUE(empty.balancingSamples(0).empty());
  // A request of zero is allowed on an empty sampler, but a request of one throws.
  test::expectThrowsMessage<std::runtime_error>(
      [&] { empty.balancingSamples(1); },
      "Cannot call associate before training, coldstarting, or introducing documents.");
}

TEST(RlhfSampler, FullStoreDropsPairsAndFullListsReplace) {
  RlhfSampler sampler(2, 2);
  addPair(sampler, 1, 0);
  addPair(sampler, 2, 0);
  // At max_docs every pair is dropped, also those of held documents.
  addPair(sampler, 3, 0);
  addPair(sampler, 1, 1);
  EXPECT_EQ(sampler.numDocs(), 2U);
  // Document 1 keeps only its first pair; the later one was dropped because the store was full.
  EXPECT_EQ(sampler.samples().at(1).size(), 1U);

  RlhfSampler small(5, 2);
  // Twenty pairs for one document with room for 2 still leave two: once the list is full, new
  // pairs replace stored ones.
  for (uint32_t i = 0; i < 20; i++) {
    addPair(small, 1, i);
  }
  EXPECT_EQ(small.samples().at(1).size(), 2U);
  test::expectThrowsMessage<std::invalid_argument>([] { RlhfSampler(5, 0); },
                                                   "samples_per_doc must be greater than 0.");
}

TEST(RlhfSampler, LoadedSamplerDrawsLikeAFreshOne) {
  RlhfSampler original(10, 3);
  RlhfSampler fresh(10, 3);
  for (uint32_t doc = 0; doc < 4; doc++) {
    for (uint32_t i = 0; i < 3; i++) {
      addPair(original, doc, i);
      addPair(fresh, doc, i);
    }
  }
  drawn(original, 9);  // moves the generator on; loading restarts it
  std::string bytes = test::archiveBytes([&](auto& archive) { original.save(archive); });
  std::optional<RlhfSampler> loaded;
  test::readArchive(bytes, [&](auto& archive) { loaded.emplace(RlhfSampler::load(archive)); });
  EXPECT_EQ(loaded->samples().size(), 4U);
  // Eleven draws from the loaded sampler equal those from one that never drew.
  EXPECT_EQ(drawn(*loaded, 11), drawn(fresh, 11));
}

TEST(RlhfSampler, ForgedBytesAreRefused) {
  // Writes fields in the order load reads them: document count, one entry per document, the id
  // list with its length, then 10 and samples_per_doc.
  auto forged = [](uint64_t num_docs, std::vector<uint32_t> ids, uint64_t samples_per_doc) {
    return test::archiveBytes([&](auto& archive) {
      archive(num_docs);
      if (num_docs == 1) {
        archive(uint32_t{5}, uint64_t{0});  // document 5 without pairs
      }
      archive(static_cast<uint64_t>(ids.size()));
      for (uint32_t id : ids) {
        archive(id);
      }
      archive(uint64_t{10}, samples_per_doc);
    });
  };
  struct Case {
    std::string bytes;
    std::string message;
  };
  // A document holding zero pairs, samples_per_doc of 0, and an id list naming document 7 while no
  // documents are stored.
  std::vector<Case> cases = {
      {forged(1, {5}, 10),
       "Unable to load RlhfSampler: document 5 holds 0 samples, expected 1 to 10."},
      {forged(0, {}, 0), "Unable to load RlhfSampler: samples_per_doc must be greater than 0."},
      {forged(0, {7}, 10),
       "Unable to load RlhfSampler: the document set does not match the stored documents."},
  };
  for (const Case& c : cases) {
    test::expectThrowsMessage<std::runtime_error>(
        [&] { test::readArchive(c.bytes, [](auto& archive) { RlhfSampler::load(archive); }); },
        c.message);
  }
  // Twelve bytes end four bytes into the second u64, so reading stops in the middle of a field.
  std::string truncated = forged(0, {}, 10).substr(0, 12);
  EXPECT_THROW(test::readArchive(truncated, [](auto& archive) { RlhfSampler::load(archive); }),
               std::runtime_error);
}

}  // namespace
}  // namespace lumora::automl::axm
