// Cost of the latency histograms on the AutoML call path, each against a baseline measured in
// the same run:
//   trackPrediction with telemetry on          vs a relaxed atomic fetch_add       (<= 10x)
//   trackBatchPredictions(s, 10000)            vs trackBatchPredictions(s, 1)      (<= 2x)
// The client is the process-wide one, given a registry without an endpoint (the endpoint does
// not take part in a track call). Each timing is the best of several repetitions.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "lumora/module/telemetry/Registry.h"
#include "lumora/module/telemetry/TelemetryClient.h"

namespace {

constexpr int kRepetitions = 7;
constexpr int kCalls = 10'000'000;

/// Durations spread over the whole inference range, so the bucket search is not always short.
constexpr std::array<double, 8> kSeconds = {0.00005, 0.0002, 0.002, 0.02, 0.05, 0.2, 0.7, 3.0};

/// Best wall time in nanoseconds per call of `kRepetitions` runs of `body` (`kCalls` calls).
template <class Body>
double bestNanosecondsPerCall(Body&& body) {
  double best = std::numeric_limits<double>::max();
  for (int rep = 0; rep < kRepetitions; ++rep) {
    auto start = std::chrono::steady_clock::now();
    body();
    auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count() / kCalls);
  }
  return best;
}

void report(const char* name, double ns, const char* baseline_name, double baseline_ns,
            double target) {
  double ratio = ns / baseline_ns;
  std::printf("%-38s %7.2f ns | %-34s %7.2f ns | ratio %5.2f (target <= %.1f)%s\n", name, ns,
              baseline_name, baseline_ns, ratio, target, ratio <= target ? "" : "  ** OVER **");
}

}  // namespace

int main() {
  using lumora::telemetry::globalTelemetryClient;
  using lumora::telemetry::Registry;
  using lumora::telemetry::TelemetryClient;

  double off = bestNanosecondsPerCall([] {
    for (int i = 0; i < kCalls; ++i) {
      globalTelemetryClient.trackPrediction(kSeconds[i % kSeconds.size()]);
    }
  });

  auto registry = std::make_shared<Registry>();
  globalTelemetryClient = TelemetryClient::withRegistry(registry);

  std::atomic<uint64_t> counter{0};
  double fetch_add = bestNanosecondsPerCall([&] {
    for (int i = 0; i < kCalls; ++i) {
      counter.fetch_add(i % kSeconds.size(), std::memory_order_relaxed);
    }
  });
  double track = bestNanosecondsPerCall([] {
    for (int i = 0; i < kCalls; ++i) {
      globalTelemetryClient.trackPrediction(kSeconds[i % kSeconds.size()]);
    }
  });
  double batch_of_one = bestNanosecondsPerCall([] {
    for (int i = 0; i < kCalls; ++i) {
      globalTelemetryClient.trackBatchPredictions(kSeconds[i % kSeconds.size()], 1);
    }
  });
  double batch_of_many = bestNanosecondsPerCall([] {
    for (int i = 0; i < kCalls; ++i) {
      globalTelemetryClient.trackBatchPredictions(kSeconds[i % kSeconds.size()], 10'000);
    }
  });

  std::printf("trackPrediction with telemetry off: %.2f ns per call\n", off);
  report("trackPrediction (telemetry on)", track, "atomic fetch_add (relaxed)", fetch_add, 10);
  report("trackBatchPredictions(s, 10000)", batch_of_many, "trackBatchPredictions(s, 1)",
         batch_of_one, 2);

  // Keeps the counters observable so that no loop can be dropped.
  std::string text = registry->textExposition();
  std::printf("(sink %llu, exposition %zu bytes)\n",
              static_cast<unsigned long long>(counter.load()), text.size());
  lumora::telemetry::stop();
  return 0;
}
