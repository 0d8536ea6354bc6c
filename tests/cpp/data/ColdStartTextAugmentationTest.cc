/*
 * Tests ColdStartTextAugmentation, which turns each document's strong and weak text columns into
 * several phrases, each paired with the document's label. The tests cover the config checks, the
 * splitting of weak text into phrases by minimum, maximum and chunk lengths, random sampling of
 * words, and prefixing with strong words. They also cover per-document augmentation and a
 * whole-column run whose output must not depend on the OpenMP thread count. Helpers build an
 * augmentation with fixed column names and flatten Phrase values into word lists for comparison.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "TestUtils.h"
#include "data/DataTestUtils.h"
#include "lumora/data/ColdStartTextAugmentation.h"

namespace lumora::data::test {
namespace {

using lumora::test::expectThrowsMessage;
using Phrase = ColdStartTextAugmentation::Phrase;
using Words = std::vector<std::vector<std::string>>;

// The strong column is "strong", the weak column "weak", the label column "label" and the output
// column "text". The seed defaults to 0 so samples repeat between runs.
ColdStartTextAugmentation augmentation(const ColdStartConfig& config, uint32_t seed = 0) {
  return ColdStartTextAugmentation({"strong"}, {"weak"}, "label", "text", config, seed);
}

// Copies each Phrase into a vector of strings so results compare with plain literals.
Words words(const std::vector<Phrase>& phrases) {
  Words result;
  for (const Phrase& phrase : phrases) {
    result.emplace_back(phrase.begin(), phrase.end());
  }
  return result;
}

TEST(ColdStartConfig, InvalidSettingsAreRefusedInOrder) {
  struct Case {
    ColdStartConfig config;
    std::string message;
  };
  // Each config starts from the defaults with one change, so each case breaks exactly one rule.
  auto with = [](auto set) {
    ColdStartConfig config;
    set(config);
    return config;
  };
  const std::vector<Case> cases = {
      {with([](ColdStartConfig& c) { c.weak_min_len = 0; }),
       "Invalid length parameter: weak_min_lenmust be greater than 0."},
      {with([](ColdStartConfig& c) { c.strong_sample_num_words = 0; }),
       "Invalid length parameter: strong_sample_num_wordsmust be greater than 0."},
      {with([](ColdStartConfig& c) { c.weak_sample_reps = 0; }),
       "Invalid parameter: weak_sample_reps must be greater than 0."},
      {with([](ColdStartConfig& c) { c.weak_sample_reps = 1001; }),
       "Invalid parameter: weak_sample_reps should be smaller than 1000"},
      {with([](ColdStartConfig& c) {
         c.weak_min_len = 5;
         c.weak_max_len = 4;
       }),
       "Invalid length parameter: weak_min_len must not be greater than weak_max_len."},
      {with([](ColdStartConfig& c) {
         // Equal values are refused, so the sample size must be strictly below strong_max_len.
         c.strong_max_len = 3;
         c.strong_sample_num_words = 3;
       }),
       "Invalid parameter: strong_sample_num_words must be less than strong_max_len."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectThrowsMessage<std::invalid_argument>([&] { augmentation(c.config); }, c.message);
  }
  // 1000 itself is accepted, so the upper bound on weak_sample_reps is inclusive.
  ColdStartConfig most_reps;
  most_reps.weak_sample_reps = 1000;
  EXPECT_NO_THROW(augmentation(most_reps));
}

TEST(ColdStartTextAugmentation, WeakPhrasesFollowMinMaxAndChunkLengths) {
  struct Case {
    std::string name;
    ColdStartConfig config;
    std::string text;
    Words expected;
  };
  ColdStartConfig min_len;
  min_len.weak_min_len = 2;
  ColdStartConfig max_len;
  max_len.weak_max_len = 2;
  ColdStartConfig chunk_len;
  chunk_len.weak_chunk_len = 2;
  // With weak_min_len 2 the one-word piece "a." is joined with the next piece, giving "a b c".
  // With weak_max_len 2, "a b c d e" is cut every two words.
  const std::vector<Case> cases = {
      {"short pieces run on", min_len, "a. b c. d e f", {{"a", "b", "c"}, {"d", "e", "f"}}},
      {"cut at the maximum", max_len, "a b c d e", {{"a", "b"}, {"c", "d"}, {"e"}}},
      {"chunks across pieces",
       chunk_len,
       "a b c. d",
       {{"a", "b"}, {"a", "b", "c"}, {"c", "d"}, {"d"}}},
      {"a piece ending at the maximum leaves an empty phrase",
       max_len,
       "a b. c",
       {{"a", "b"}, {}, {"c"}}},
      {"punctuation-only pieces are skipped", ColdStartConfig{}, "a ;; b!?", {{"a"}, {"b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(words(augmentation(c.config).weakPhrases(c.text)), c.expected);
  }
}

TEST(ColdStartTextAugmentation, SamplesKeepWordOrderAndShortPhrasesOnce) {
  ColdStartConfig config;
  std::vector<Phrase> phrases = {{"a", "b", "c", "d", "e"}, {"x", "y"}};
  // This uses seed 42, two words per sample and three repetitions. The five-word phrase gives
  // three samples whose words keep their original order. "x y", no longer than the sample size, is
  // returned once unchanged.
  Words sampled = words(augmentation(config, 42).samplePhrases(phrases, 2, 3));
  EXPECT_EQ(sampled, (Words{{"a", "d"}, {"b", "d"}, {"b", "d"}, {"x", "y"}}));
  // Zero repetitions are refused.
  expectThrowsMessage<std::invalid_argument>(
      [&] { augmentation(config).samplePhrases(phrases, 2, 0); },
      "Invalid number of sampling repetitions: must be greater than 0.");
}

TEST(ColdStartTextAugmentation, StrongWordsStartEveryPhrase) {
  ColdStartConfig config;
  ColdStartTextAugmentation plain = augmentation(config);
  // strongWords drops punctuation, so "Big Title!" gives the words Big and Title.
  Phrase strong = plain.strongWords("Big Title!");
  EXPECT_EQ(plain.prependStrongWords({{"x", "y"}, {"z"}}, strong).size(), 2U);
  // Each weak phrase becomes one string: the strong words, then the phrase's words, each followed
  // by a space.
  EXPECT_EQ(plain.augmentStrongWeak("Big Title!", "x y. z. "),
            (std::vector<std::string>{"Big Title x y ", "Big Title z "}));
  // Empty weak text: one phrase of the strong words.
  EXPECT_EQ(plain.augmentStrongWeak("Big, Title", " . "), std::vector<std::string>{"Big Title "});

  // With strong_max_len 1 only the first strong word, "a", is kept.
  config.strong_max_len = 1;
  EXPECT_EQ(augmentation(config).augmentStrongWeak("a b c", "x. "),
            std::vector<std::string>{"a x "});

  ColdStartConfig sampled;
  sampled.strong_sample_num_words = 1;
  // One strong word is sampled per phrase, so each output is a single letter, a space, the weak
  // word and a space, which makes four characters.
  std::vector<std::string> phrases = augmentation(sampled, 7).augmentStrongWeak("a b c", "x. y. ");
  ASSERT_EQ(phrases.size(), 2U);
  for (size_t i = 0; i < 2; i++) {
    // One strong word, then the weak phrase.
    EXPECT_EQ(phrases[i].size(), 4U);
    EXPECT_NE(std::string("abc").find(phrases[i][0]), std::string::npos);
    EXPECT_EQ(phrases[i].substr(2), i == 0 ? "x " : "y ");
  }
}

TEST(ColdStartTextAugmentation, DocumentsNeedEveryColumn) {
  ColdStartTextAugmentation augment = augmentation(ColdStartConfig{});
  // augmentDocument takes a map from column name to text and looks up the strong and weak names
  // given in the helper.
  EXPECT_EQ(augment.augmentDocument({{"strong", "t"}, {"weak", "w v"}}),
            std::vector<std::string>{"t w v "});
  expectThrowsMessage<std::invalid_argument>(
      [&] { augment.augmentDocument({{"weak", "w"}}); },
      "Strong column not found in the provided document.");
  expectThrowsMessage<std::invalid_argument>(
      [&] { augment.augmentDocument({{"strong", "w"}}); },
      "Weak column not found in the provided document.");
}

// Builds count documents in which every word starts with "d", the document index and then a
// letter, so each word of a phrase can be traced to its document. Bodies hold 40 to 69 words with
// a period after every thirteenth word. Every fifth abstract is empty.
ColumnMap documents(size_t count) {
  std::vector<std::string> titles;
  std::vector<std::string> bodies;
  std::vector<std::string> abstracts;
  std::vector<std::string> labels;
  for (size_t d = 0; d < count; d++) {
    std::string tag = "d" + std::to_string(d);
    titles.push_back(tag + "title " + tag + "head");
    std::string body;
    for (size_t w = 0; w < 40 + d % 30; w++) {
      body += tag + "w" + std::to_string(w) + (w % 13 == 12 ? ". " : " ");
    }
    bodies.push_back(body);
    abstracts.push_back(d % 5 == 0 ? "" : tag + "x " + tag + "y");
    labels.push_back(std::to_string(d));
  }
  return ColumnMap({{"title", StringColumn::make(titles)},
                    {"body", StringColumn::make(bodies)},
                    {"abstract", StringColumn::make(abstracts)},
                    {"label", StringColumn::make(labels)}});
}

TEST(ColdStartTextAugmentation, ApplyKeepsLabelsWithTheirDocumentsOnAnyThreadCount) {
  ColdStartConfig config;
  config.weak_min_len = 10;
  config.weak_max_len = 50;
  config.weak_chunk_len = 25;
  config.weak_sample_reps = 1;
  config.strong_sample_num_words = 3;
  // Title is the strong column, while body and abstract are weak. Seed 5 fixes the sampling.
  ColdStartTextAugmentation augment({"title"}, {"body", "abstract"}, "label", "text", config, 5);
  ColumnMap input = documents(60);

  // Runs the whole transformation with the given OpenMP thread limit and restores the previous
  // limit afterwards.
  auto run = [&](int threads) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    ColumnMap result = augment.applyStateless(input);
    omp_set_num_threads(saved);
    return result;
  };
  ColumnMap one = run(1);
  ColumnMap eight = run(8);
  // The output holds only the text and label columns.
  EXPECT_EQ(one.numColumns(), 2U);
  std::vector<std::string> texts = strings(one.getColumn("text"));
  std::vector<std::string> labels = strings(one.getColumn("label"));
  EXPECT_EQ(texts, strings(eight.getColumn("text")));
  EXPECT_EQ(labels, strings(eight.getColumn("label")));
  EXPECT_GT(texts.size(), 60U);
  for (size_t i = 0; i < texts.size(); i++) {
    // Every word of a phrase comes from the document of its label.
    std::string tag = "d" + labels[i];
    size_t start = 0;
    while (start < texts[i].size()) {
      size_t end = texts[i].find(' ', start);
      std::string word = texts[i].substr(start, end - start);
      EXPECT_EQ(word.substr(0, tag.size()), tag) << texts[i];
      // The character after the tag must not be a digit, so words of document 12 are not accepted
      // as words of document 1.
      EXPECT_TRUE(word.size() > tag.size() && !std::isdigit(word[tag.size()])) << texts[i];
      start = end + 1;
    }
  }

  ColumnMap no_weak({{"title", StringColumn::make({"t"})}, {"label", StringColumn::make({"1"})}});
  // Without any weak column the run fails.
  EXPECT_THROW(augment.applyStateless(no_weak), std::invalid_argument);
}

}  // namespace
}  // namespace lumora::data::test
