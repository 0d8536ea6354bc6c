// Column pipeline carriers, each timed against a baseline in the same run:
//
// 1. ColumnMapIterator::next over 1M in-memory lines of 10 cells (chunks of 10000 lines, the
//    Python default), against a serial loop of parseCsvLine over the same lines. Targets: at most
//    1.3x the loop on one thread; a speed-up over one thread of at least 0.6 x threads.
// 2. 100 ColumnMap::concat calls appending 10k-row chunks (a token and a string column) to a
//    growing map, against one concat of two 500k-row maps. Target: at most 2x (linear growth).
//
// Each timing is the best of a few repetitions; inputs are rebuilt untimed before each.

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_utils.h"
#include "lumora/data/ColumnMap.h"
#include "lumora/data/ColumnMapIterator.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/dataset/sources/DataSource.h"

namespace {

using lumora::data::ColumnMap;
using lumora::data::ColumnMapIterator;

constexpr size_t kNumLines = 1'000'000;
constexpr size_t kCellsPerLine = 10;
// Lines per chunk asked of the iterator and of the baseline's nextBatch.
constexpr size_t kRowsPerLoad = 10'000;
constexpr int kRepetitions = 3;

// Collects counts from every timed body and is printed at the end, so the work has a visible
// result.
uint64_t sink = 0;

/// Hands out its lines by moving them, so the source itself costs next to nothing.
class MovingSource final : public lumora::dataset::DataSource {
 public:
  // Owns the lines and hands them out from next_ onward.
  explicit MovingSource(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  // Moves out the lines from next_ up to target_batch_size of them. For example, 25 lines with
  // target 10 give batches of 10, 10 and 5, then nullopt.
  std::optional<std::vector<std::string>> nextBatch(size_t target_batch_size) override {
    if (next_ == lines_.size()) {
      return std::nullopt;
    }
    size_t end = std::min(lines_.size(), next_ + target_batch_size);
    std::vector<std::string> batch(std::make_move_iterator(lines_.begin() + next_),
                                   std::make_move_iterator(lines_.begin() + end));
    next_ = end;
    return batch;
  }
  // Moves out a single line, or gives nullopt once all have been handed out.
  std::optional<std::string> nextLine() override {
    if (next_ == lines_.size()) {
      return std::nullopt;
    }
    return std::move(lines_[next_++]);
  }
  std::string resourceName() const override { return "memory"; }
  void restart() override { next_ = 0; }

 private:
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

// Uses a fixed seed, so every call yields the same header plus kNumLines lines of 10 cells. Each
// cell holds 1 to 12 characters. About 5% of cells are quoted and carry ",x" inside the quotes, so
// the delimiter appears within a quoted cell.
std::vector<std::string> makeLines() {
  static const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 generator(2101);
  std::uniform_int_distribution<size_t> length(1, 12);
  std::uniform_int_distribution<size_t> letter(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<std::string> lines;
  // One extra slot for the header line.
  lines.reserve(kNumLines + 1);
  std::string header;
  for (size_t cell = 0; cell < kCellsPerLine; cell++) {
    // Cell 0 gives "c0" and later cells ",c1" and so on, giving "c0,c1,...,c9".
    header += (cell ? ",c" : "c") + std::to_string(cell);
  }
  lines.push_back(header);
  for (size_t i = 0; i < kNumLines; i++) {
    std::string line;
    for (size_t cell = 0; cell < kCellsPerLine; cell++) {
      if (cell > 0) {
        line += ',';
      }
      bool quoted = percent(generator) < 5;
      line += quoted ? "\"" : "";
      for (size_t k = length(generator); k > 0; k--) {
        line += kAlphabet[letter(generator)];
      }
      line += quoted ? ",x\"" : "";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Sets the OpenMP thread count and leaves it set; benchIterator restores it. Handing out lines
// empties them, so the setup step builds a fresh source before each timed repetition.
double timeIterator(const std::vector<std::string>& lines, int num_threads) {
  omp_set_num_threads(num_threads);
  std::shared_ptr<MovingSource> source;
  return lumora::bench::bestSeconds(
      kRepetitions, [&] { source = std::make_shared<MovingSource>(lines); },
      [&] {
        ColumnMapIterator iterator(source, ',', kRowsPerLoad);
        while (std::optional<ColumnMap> chunk = iterator.next()) {
          sink += chunk->numRows();
        }
      });
}

// Token column holds first to first+num_rows-1. Text holds "word number N" for the same N, e.g.
// "word number 20000" for row 0 when first is 20000.
ColumnMap chunk(uint32_t first, size_t num_rows) {
  std::vector<uint32_t> tokens(num_rows);
  std::vector<std::string> words(num_rows);
  for (size_t i = 0; i < num_rows; i++) {
    tokens[i] = first + static_cast<uint32_t>(i);
    words[i] = "word number " + std::to_string(first + i);  // past the small-string buffer
  }
  return ColumnMap({{"token", lumora::data::TokenColumn::make(std::move(tokens))},
                    {"text", lumora::data::StringColumn::make(std::move(words))}});
}

// Times the baseline first, then next at 1 thread, which is compared against the baseline. Runs at
// 2 or more threads are compared against that 1-thread time.
void benchIterator() {
  std::vector<std::string> lines = makeLines();
  const int max_threads = omp_get_max_threads();

  std::shared_ptr<MovingSource> source;
  const double loop_s = lumora::bench::bestSeconds(
      kRepetitions, [&] { source = std::make_shared<MovingSource>(lines); },
      [&] {
        // Skips the header line so the loop parses only the data lines.
        source->nextLine();
        while (auto batch = source->nextBatch(kRowsPerLoad)) {
          for (const std::string& line : *batch) {
            std::vector<std::string> cells = lumora::dataset::parseCsvLine(line, ',');
            sink += cells.size();
          }
        }
      });
  std::printf("ColumnMapIterator::next, %zu lines x %zu cells, chunks of %zu\n", kNumLines,
              kCellsPerLine, kRowsPerLoad);
  std::printf("  serial parseCsvLine loop (baseline)   %8.1f ms\n", loop_s * 1e3);

  const double one_s = timeIterator(lines, 1);
  const double one_ratio = one_s / loop_s;
  std::printf("  next on 1 thread                      %8.1f ms | %.2fx the loop (target <= 1.3x)",
              one_s * 1e3, one_ratio);
  std::printf("%s\n", one_ratio <= 1.3 ? "" : "  ** OVER **");
  // Threads double from 2 while within the maximum; with 6 available, only 2 and 4 run.
  for (int threads = 2; threads <= max_threads; threads *= 2) {
    const double seconds = timeIterator(lines, threads);
    const double speedup = one_s / seconds;
    std::printf("  next on %d threads                    %8.1f ms | speed-up %.2f (target >= %.1f)",
                threads, seconds * 1e3, speedup, 0.6 * threads);
    std::printf("%s\n", speedup >= 0.6 * threads ? "" : "  ** UNDER **");
  }
  // Restores the thread count that timeIterator changed.
  omp_set_num_threads(max_threads);
}

void benchConcat() {
  constexpr size_t kChunks = 100;
  constexpr size_t kChunkRows = 10'000;
  // 100 × 10,000 / 2 = 500,000 rows per half, so both sides end with 1M rows.
  constexpr size_t kHalfRows = kChunks * kChunkRows / 2;

  std::vector<ColumnMap> chunks;
  ColumnMap buffer;
  const double appends_s = lumora::bench::bestSeconds(
      kRepetitions,
      [&] {
        chunks.clear();
        for (size_t c = 0; c < kChunks; c++) {
          chunks.push_back(chunk(static_cast<uint32_t>(c * kChunkRows), kChunkRows));
        }
        // Every repetition restarts from an empty map with the same two columns. Rows already
        // appended do not carry over into the next timing.
        buffer = chunk(0, 0);
      },
      [&] {
        for (ColumnMap& next : chunks) {
          // Each concat yields a new map that replaces buffer. If each call copied all rows so
          // far, the 100 calls would copy 10k × (1 + … + 100) = 50.5M rows against 1M for the
          // baseline.
          buffer = buffer.concat(next);
        }
        sink += buffer.numRows();
      });

  ColumnMap left;
  ColumnMap right;
  const double once_s = lumora::bench::bestSeconds(
      kRepetitions,
      [&] {
        // Tokens 0 to 499,999 on the left and 500,000 to 999,999 on the right, built outside the
        // timing.
        left = chunk(0, kHalfRows);
        right = chunk(kHalfRows, kHalfRows);
      },
      [&] {
        ColumnMap all = left.concat(right);
        sink += all.numRows();
      });

  // Above 2, appending in chunks costs more than twice one large concat.
  const double ratio = appends_s / once_s;
  std::printf("ColumnMap::concat, token and string columns\n");
  std::printf("  one concat of two %zu-row maps (baseline) %8.1f ms\n", kHalfRows, once_s * 1e3);
  std::printf("  %zu concats of %zu-row chunks            %8.1f ms | %.2fx (target <= 2x)%s\n",
              kChunks, kChunkRows, appends_s * 1e3, ratio, ratio <= 2.0 ? "" : "  ** OVER **");
}

}  // namespace

// Iterator benchmarks run before concat. The sink printout keeps the timed results in use.
int main() {
  benchIterator();
  benchConcat();
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
