// Throughput of token hashing and of the tabulation hash, each against a baseline measured in
// the same run:
//   text::hashTokens over 1M tokens of 3-12 bytes   vs std::hash<std::string_view> (<= 1.5x)
//   TabulationHash::hash over 10M keys               vs a splitmix64 loop           (<= 3x)
// Each timing is the best of several repetitions; every result feeds a sink that is printed,
// so no loop can be optimised away.
//
// The compiler vectorises the splitmix64 loop (64-bit SIMD multiplies where the CPU has them),
// while a tabulation hash is bound by its eight table loads per key whether it runs scalar or
// through gathers. A scalar splitmix64 line is printed too, so that a ratio over target can be
// told apart from a slow table lookup.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_utils.h"
#include "lumora/module/TabulationHash.h"
#include "lumora/module/token_hashing.h"

namespace {

constexpr int kRepetitions = 7;
constexpr size_t kNumTokens = 1'000'000;
constexpr uint64_t kNumKeys = 10'000'000;

uint64_t sink = 0;

/// Best wall time in milliseconds of `kRepetitions` runs of `body`.
void report(const char* name, double ms, const char* baseline_name, double baseline_ms,
            double target) {
  double ratio = ms / baseline_ms;
  std::printf("%-34s %9.2f ms | %-30s %9.2f ms | ratio %.2f (target <= %.1f)%s\n", name, ms,
              baseline_name, baseline_ms, ratio, target, ratio <= target ? "" : "  ** OVER **");
}

std::vector<std::string> makeTokens() {
  std::mt19937 generator(2024);
  std::uniform_int_distribution<int> length(3, 12);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> tokens(kNumTokens);
  for (std::string& token : tokens) {
    token.resize(length(generator));
    for (char& c : token) {
      c = static_cast<char>(letter(generator));
    }
  }
  return tokens;
}

void benchTokenHashing() {
  const std::vector<std::string> tokens = makeTokens();

  double ours = 1e3 * lumora::bench::bestSeconds(kRepetitions, [&] {
                  std::vector<uint32_t> ids = lumora::text::hashTokens(tokens);
                  for (uint32_t id : ids) {
                    sink += id;
                  }
                });

  double baseline = 1e3 * lumora::bench::bestSeconds(kRepetitions, [&] {
                      std::vector<size_t> hashes;
                      hashes.reserve(tokens.size());
                      std::hash<std::string_view> hasher;
                      for (const std::string& token : tokens) {
                        hashes.push_back(hasher(token));
                      }
                      for (size_t h : hashes) {
                        sink += h;
                      }
                    });

  report("text::hashTokens (1M tokens)", ours, "std::hash<string_view>", baseline, 1.5);
}

inline uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

#if defined(__GNUC__) && !defined(__clang__)
#define LUMORA_BENCH_NO_VECTORIZE __attribute__((optimize("no-tree-vectorize")))
#else
#define LUMORA_BENCH_NO_VECTORIZE
#endif

LUMORA_BENCH_NO_VECTORIZE uint64_t scalarSplitmixLoop(uint64_t first_key) {
  uint64_t acc = 0;
#if defined(__clang__)
#pragma clang loop vectorize(disable)
#endif
  for (uint64_t key = first_key; key < first_key + kNumKeys; ++key) {
    acc ^= splitmix64(key * 0x9e3779b97f4a7c15ULL);
  }
  return acc;
}

void benchTabulationHash() {
  const lumora::TabulationHash hash(341);
  // The key stream starts from a runtime value so that neither loop is folded at compile time.
  const uint64_t first_key = sink & 0xff;

  double ours = 1e3 * lumora::bench::bestSeconds(kRepetitions, [&] {
                  uint64_t acc = 0;
                  for (uint64_t key = first_key; key < first_key + kNumKeys; ++key) {
                    acc ^= hash.hash(key * 0x9e3779b97f4a7c15ULL);
                  }
                  sink += acc;
                });

  double baseline = 1e3 * lumora::bench::bestSeconds(kRepetitions, [&] {
                      uint64_t acc = 0;
                      for (uint64_t key = first_key; key < first_key + kNumKeys; ++key) {
                        acc ^= splitmix64(key * 0x9e3779b97f4a7c15ULL);
                      }
                      sink += acc;
                    });

  double scalar_baseline = 1e3 * lumora::bench::bestSeconds(
                                     kRepetitions, [&] { sink += scalarSplitmixLoop(first_key); });

  report("TabulationHash::hash (10M keys)", ours, "splitmix64", baseline, 3.0);
  report("  (for reference)", ours, "splitmix64, not vectorised", scalar_baseline, 3.0);
}

}  // namespace

int main() {
  benchTokenHashing();
  benchTabulationHash();
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
