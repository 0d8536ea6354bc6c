/*
 * Covers the two text encoders that turn a row's token ids into feature ids. NGramEncoder keeps
 * the unigrams and appends a hash of each window of exactly n tokens. PairGramEncoder emits a hash
 * for each token paired with itself and with every earlier token. The tests also check which
 * encodings can explain a feature, and that both encoders round-trip through a polymorphic shared
 * pointer with their registered class names and fields intact.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/text/PairGramEncoder.h"
#include "lumora/dataset/text/TextEncoder.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/token_hashing.h"

namespace lumora::dataset {
namespace {

using test::expectThrowsMessage;
using Ids = std::vector<uint32_t>;

// Shared by the n-gram and pair-gram failure checks; the pair-gram message carries one trailing
// space more.
const std::string kNotSupported = "Explanations are not supported for this type of encoding.";

TEST(NGramEncoder, AppendsWindowsOfExactlyNTokens) {
  // Three tokens with n = 2 give the three unigrams plus 3 - 2 + 1 = 2 bigram hashes. One token
  // has no full window, and n of 0 or 1 adds nothing.
  EXPECT_EQ(NGramEncoder(2).encode({1, 2, 3}), (Ids{1, 2, 3, 2654435834U, 2654435902U}));
  EXPECT_EQ(NGramEncoder(2).encode({7}), (Ids{7}));
  EXPECT_EQ(NGramEncoder(1).encode({1, 2, 3}), (Ids{1, 2, 3}));
  EXPECT_EQ(NGramEncoder(0).encode({1, 2}), (Ids{1, 2}));
  // Trigrams only: no bigrams between the unigrams and the trigrams.
  EXPECT_EQ(NGramEncoder(3).encode({1, 2, 3, 4}), text::ngrams({1, 2, 3, 4}, 3));
  // Four tokens with n = 3 give four unigrams plus two trigram windows, 6 ids in all.
  EXPECT_EQ(NGramEncoder(3).encode({1, 2, 3, 4}).size(), 6U);
  EXPECT_TRUE(NGramEncoder(2).encode({}).empty());
}

TEST(NGramEncoder, UnigramsExplainTheFirstTokenOnAnIndex) {
  NGramEncoder unigrams(1);
  // Index 5 gives 15 under range 10 but 5 under range 100. The answer therefore depends on the
  // range, and the earliest token in the row that lands on the index is returned.
  EXPECT_EQ(unigrams.explainFeature({15, 25, 5}, 5, 10), 15U);
  EXPECT_EQ(unigrams.explainFeature({15, 25, 5}, 5, 100), 5U);
  // When no token of the row lands on the index, the call throws.
  expectThrowsMessage<std::invalid_argument>([&] { unigrams.explainFeature({15}, 4, 10); },
                                             "Error in RCA");
  expectThrowsMessage<std::invalid_argument>([] { NGramEncoder(2).explainFeature({15}, 5, 10); },
                                             kNotSupported);
}

TEST(PairGramEncoder, PairsEveryTokenWithItselfAndThoseBefore) {
  PairGramEncoder pairs;
  // Each token is paired with itself and with each earlier token, so two tokens give three hashes
  // and four tokens give 4 * 5 / 2 = 10.
  EXPECT_EQ(pairs.encode({1, 2}),
            (Ids{text::hashCombine(1, 1), text::hashCombine(1, 2), text::hashCombine(2, 2)}));
  EXPECT_TRUE(pairs.encode({}).empty());
  Ids tokens = {9, 8, 7, 6};
  EXPECT_EQ(pairs.encode(tokens), text::pairgrams(tokens.data(), 4));
  expectThrowsMessage<std::invalid_argument>([&] { pairs.explainFeature({1}, 0, 10); },
                                             kNotSupported + " ");
}

TEST(TextEncoder, SavedFormsKeepTheirFields) {
  std::shared_ptr<TextEncoder> saved = NGramEncoder::make(3);
  std::stringstream stream;
  {
    cereal::BinaryOutputArchive archive(stream);
    archive(saved, std::shared_ptr<TextEncoder>(PairGramEncoder::make()));
  }
  // Polymorphic saving writes the registered class name into the stream, which is what lets
  // loading choose the derived type.
  EXPECT_NE(stream.str().find("lumora::dataset::NGramEncoder"), std::string::npos);
  EXPECT_NE(stream.str().find("lumora::dataset::PairGramEncoder"), std::string::npos);

  std::shared_ptr<TextEncoder> ngrams;
  std::shared_ptr<TextEncoder> pairs;
  archive::InputScope scope(stream);
  cereal::BinaryInputArchive archive(stream);
  archive(ngrams, pairs);
  auto* loaded = dynamic_cast<NGramEncoder*>(ngrams.get());
  ASSERT_NE(loaded, nullptr);
  // The n of 3 given at make survives the round trip.
  EXPECT_EQ(loaded->n(), 3U);
  EXPECT_NE(dynamic_cast<PairGramEncoder*>(pairs.get()), nullptr);
}

}  // namespace
}  // namespace lumora::dataset
