// Temporal featurization: rows/s of a count-history block against random reads of the same
// memory size, and a tracker's save + load against a plain write + read of its bytes.
#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lumora/dataset/blocks/BlockGroup.h"
#include "lumora/dataset/blocks/UserCountHistoryBlock.h"
#include "lumora/dataset/temporal/QuantityHistoryTracker.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/archive_utils.h"

using namespace lumora::dataset;  // NOLINT: benchmark program

namespace {

// Wall time since `start` in seconds as a double. It uses steady_clock so that a change to the
// system clock cannot skew the rates.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  // `kRows` sets the work for both timed loops. `kHistory` sizes the tracker and also sets the
  // baseline's reads per row.
  constexpr uint32_t kRows = 100000;
  constexpr uint32_t kHistory = 12;
  auto tracker = QuantityHistoryTracker::make(0, 0, kHistory);
  // Column indices 0, 1 and 2 pick the three cells each generated row holds: user, count and date.
  BlockGroup group({UserCountHistoryBlock::make(0U, 1U, 2U, tracker, true, false)});
  std::mt19937 generator(7);
  std::vector<std::vector<std::string>> rows;
  for (uint32_t i = 0; i < kRows; i++) {
    // Example: i = 13 gives the date "2023-0" + "5" + "-1" + "3" = "2023-05-13". Dates only span
    // months 1–9 and days 10–19, and users are drawn from 5000 names.
    rows.push_back({"user" + std::to_string(generator() % 5000), std::to_string(generator() % 100),
                    "2023-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10)});
  }
  // Building the rows stays outside the timed region, so only featurization is measured.
  auto start = std::chrono::steady_clock::now();
  double checksum = 0;
  for (const auto& cells : rows) {
    CsvSampleRef row(cells);
    // Summing the first activation and printing it later keeps each built vector observable.
    checksum += group.buildVector(row, false)->toTarnVector().activations[0];
  }
  double block_rate = kRows / secondsSince(start);

  // Baseline: the same number of dependent-free random reads (2 sketches × 5 rows × history,
  // plus the 5 writes) into a 160 MiB float array.
  std::vector<float> big(uint64_t{2} * 5 * 4194304, 1.0F);
  // 2 × 5 × 12 + 5 = 125 reads per row, so the loop below does 12.5 million reads over 41,943,040
  // floats.
  const uint64_t reads_per_row = 2 * 5 * kHistory + 5;
  start = std::chrono::steady_clock::now();
  uint64_t state = 12345;
  float sum = 0;
  for (uint64_t i = 0; i < kRows * reads_per_row; i++) {
    // The 64-bit multiply-add wraps modulo 2^64. Shifting by 20 drops the low bits, which cycle
    // with short periods in such a generator, before reducing to an index.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    sum += big[(state >> 20) % big.size()];
  }
  // Dividing the same `kRows` by the baseline time makes the ratio compare equal work per row.
  double baseline_rate = kRows / secondsSince(start);
  std::printf(
      "featurize: %.0f rows/s, random-read baseline %.0f rows/s, ratio %.2fx (target <= 2x)"
      " [%g %g]\n",
      block_rate, baseline_rate, baseline_rate / block_rate, checksum, sum);

  start = std::chrono::steady_clock::now();
  std::stringstream stream;
  lumora::archive::saveBinary(*tracker, stream);
  // The load target is a separate tracker, built with other parameters, so the round trip is not
  // read back into the saved object.
  auto copy = QuantityHistoryTracker::make(0, 0, 1);
  lumora::archive::loadBinary(*copy, stream);
  double tracker_seconds = secondsSince(start);

  start = std::chrono::steady_clock::now();
  std::stringstream plain;
  // The plain baseline moves all 160 MiB of `big` through a stringstream, the same medium as the
  // tracker's save and load.
  plain.write(reinterpret_cast<const char*>(big.data()), big.size() * sizeof(float));
  std::vector<float> back(big.size());
  plain.read(reinterpret_cast<char*>(back.data()), back.size() * sizeof(float));
  double plain_seconds = secondsSince(start);
  std::printf(
      "tracker save+load: %.3f s, plain 160 MiB write+read %.3f s, ratio %.2fx (target <= "
      "1.5x)\n",
      tracker_seconds, plain_seconds, tracker_seconds / plain_seconds);
  // The targets are only printed, so the exit status is 0 either way.
  return 0;
}
