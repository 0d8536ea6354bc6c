// TextBlock rows/s over 100-token texts with unigram, bigram and pair-gram encoders, each
// against tokenization alone of the same rows in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_utils.h"
#include "lumora/dataset/blocks/TextBlock.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/text/NaiveSplitTokenizer.h"
#include "lumora/dataset/text/PairGramEncoder.h"
#include "lumora/dataset/vectors/SegmentedSparseFeatureVector.h"
#include "lumora/dataset/views/CsvSampleRef.h"

namespace {

using namespace lumora::dataset;

constexpr size_t kNumRows = 20000;
constexpr size_t kTokensPerRow = 100;
// `kDim` is both the block's dimension and the size of the single segment each row's vector gets.
constexpr uint32_t kDim = 100000;

// Each row is one cell of 100 tokens of 3–10 random lowercase letters, joined by single spaces.
// That averages about 100 × 6.5 + 99 ≈ 749 bytes.
std::vector<CsvSampleRef> makeRows() {
  std::mt19937 generator(7);
  std::uniform_int_distribution<int> length(3, 10);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<CsvSampleRef> rows;
  rows.reserve(kNumRows);
  for (size_t r = 0; r < kNumRows; r++) {
    std::string text;
    for (size_t t = 0; t < kTokensPerRow; t++) {
      if (t > 0) {
        text += ' ';
      }
      int n = length(generator);
      for (int c = 0; c < n; c++) {
        text += static_cast<char>(letter(generator));
      }
    }
    rows.emplace_back(std::vector<std::string>{text});
  }
  return rows;
}

}  // namespace

int main() {
  std::vector<CsvSampleRef> rows = makeRows();
  // Splitting on ' ' matches the separator `makeRows` puts between tokens.
  auto tokenizer = NaiveSplitTokenizer::make(' ');

  uint64_t sink = 0;
  std::vector<uint32_t> tokens;
  // The `tokens` vector is reused across rows. The best of 3 passes is the reference time for
  // every encoder below.
  double tokenize_seconds = lumora::bench::bestSeconds(3, [&] {
    for (auto& row : rows) {
      tokenizer->tokenizeInto(row.cells()[0], tokens);
      sink += tokens.size();
    }
  });
  std::printf("tokenization alone: %.0f rows/s\n", kNumRows / tokenize_seconds);

  struct Case {
    const char* name;
    std::shared_ptr<TextEncoder> encoder;
  };
  for (const Case& c :
       {Case{"unigram", NGramEncoder::make(1)}, Case{"bigram", NGramEncoder::make(2)},
        Case{"pair-gram", PairGramEncoder::make()}}) {
    auto block = TextBlock::make(0, tokenizer, c.encoder, /* lowercase= */ false, kDim);
    uint64_t ids = 0;
    // `ids` is reset on each repetition so it holds one pass's count when ids/s is computed.
    double seconds = lumora::bench::bestSeconds(3, [&] {
      ids = 0;
      for (auto& row : rows) {
        // Each row gets a fresh vector with one `kDim` segment opened before `buildSegment` fills
        // it.
        SegmentedSparseFeatureVector vector(/* store_segment_feature_map= */ false);
        vector.addFeatureSegment(kDim);
        block->buildSegment(row, vector);
        ids += vector.toTarnVector().len;
      }
    });
    sink += ids;
    // The last figure is the encoder pass time divided by the tokenization-only time. Unigrams are
    // expected to stay at or under 2.
    std::printf("%-9s TextBlock: %.0f rows/s, %.3g distinct ids/s, %.2fx tokenization time\n",
                c.name, kNumRows / seconds, ids / seconds, seconds / tokenize_seconds);
  }
  std::printf("(target: unigrams within 2x of tokenization)\n");
  // Comparing `sink` ties the exit status to every accumulated count, so none of the timed work
  // can be dropped. In practice it returns 0.
  return sink == 42 ? 1 : 0;
}
