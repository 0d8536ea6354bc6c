/*
 * Tests histogram telemetry end to end. A TelemetryClient built over a shared Registry records
 * observations, and the tests read them back by parsing the Registry's text exposition with
 * sampleValue and bucket. Further tests check that a client without a registry ignores tracking
 * and that a moved-from client stops recording. They also check that concurrent tracking and
 * scraping agree on exact totals, and that Histogram and Registry handle bounds and escaping. The
 * Exposer tests open real loopback TCP connections through httpGet, then release the registry and
 * stop the server while scrapes are still running.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lumora/module/Random.h"
#include "lumora/module/telemetry/Exposer.h"
#include "lumora/module/telemetry/Registry.h"
#include "lumora/module/telemetry/TelemetryClient.h"
#include "lumora/module/telemetry/metric_names.h"

namespace lumora::telemetry {
namespace {

/// The value of the exposition line that starts with `name{<instance label>` + `extra` + "}".
double sampleValue(const std::string& text, const std::string& name,
                   const std::string& extra = "") {
  // The trailing space after the closing brace ends the key, so a sample whose label set or name
  // merely starts with this one does not match. For extra ",le=\"1\"" the key reads name{<instance
  // label>="<id>",le="1"} followed by a space.
  std::string key =
      name + "{" + std::string(kInstanceLabel) + "=\"" + instanceId() + "\"" + extra + "} ";
  size_t at = text.find(key);
  // Only the first occurrence is checked, and it counts only at the very start of the text or
  // right after a newline, so a key found inside another sample's name is rejected. Returning -1
  // makes the caller's EXPECT fail as well.
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) {
    ADD_FAILURE() << "no sample " << key << " in\n" << text;
    return -1;
  }
  // std::stod parses the number right after the key and stops at the line's newline.
  return std::stod(text.substr(at + key.size()));
}

// Bucket lines carry the le label after the instance label. For example, bucket(text, m, "0.3")
// looks for m_bucket{<instance label>,le="0.3"}.
double bucket(const std::string& text, const std::string& name, const std::string& le) {
  return sampleValue(text, name + "_bucket", ",le=\"" + le + "\"");
}

/// The whole response to an HTTP/1.0 GET of `path`, or "" when nothing listens on `port` or
/// nothing is received for 300 ms.
std::string httpGet(uint16_t port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The 300 ms receive timeout bounds each recv, so a server that stops answering ends the loop
  // with an empty or partial response instead of blocking the test.
  timeval timeout{0, 300'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  // A refused connection, when nothing listens, skips straight to close and returns the empty
  // string.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test process.
    // A short send gives up without reading.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t got;
      // recv returns 0 when the server closes the connection and -1 on timeout or error, and
      // either ends the loop.
      while ((got = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        response.append(buffer, static_cast<size_t>(got));
      }
    }
  }
  close(fd);
  return response;
}

// The family names are copied once into std::string so tests can append the _count, _sum and
// _bucket suffixes.
const std::string kBatch(kBatchPredictionHistogram.name);
const std::string kTraining(kTrainingHistogram.name);
const std::string kPrediction(kPredictionHistogram.name);

TEST(TelemetryClient, BatchCountsEveryPredictionOfTheBatch) {
  auto registry = std::make_shared<Registry>();
  TelemetryClient client = TelemetryClient::withRegistry(registry);
  // Expected counts: 32 observations of 0.5 each, so the count is 32 and the sum is 32 × 0.5 = 16.
  // None of them are in the 0.3 bucket, and all 32 are in the 1 bucket because buckets are
  // cumulative.
  client.trackBatchPredictions(0.5, 32);

  std::string text = registry->textExposition();
  EXPECT_EQ(sampleValue(text, kBatch + "_count"), 32);
  EXPECT_EQ(sampleValue(text, kBatch + "_sum"), 16);
  EXPECT_EQ(bucket(text, kBatch, "0.3"), 0);
  EXPECT_EQ(bucket(text, kBatch, "1"), 32);
  EXPECT_EQ(bucket(text, kBatch, "+Inf"), 32);
  // The single-prediction histogram is a different family.
  EXPECT_EQ(sampleValue(text, kPrediction + "_count"), 0);
}

TEST(TelemetryClient, TrainingFallsIntoItsFirstBucket) {
  auto registry = std::make_shared<Registry>();
  TelemetryClient client = TelemetryClient::withRegistry(registry);
  // 5 is below the lowest training bound of 10, so it appears in the first bucket and,
  // cumulatively, in every later one up to 100000.
  client.trackTraining(5);

  std::string text = registry->textExposition();
  EXPECT_EQ(bucket(text, kTraining, "10"), 1);
  EXPECT_EQ(bucket(text, kTraining, "100000"), 1);
  EXPECT_EQ(sampleValue(text, kTraining + "_sum"), 5);
}

TEST(TelemetryClient, ExpositionListsTheFiveFamiliesInOrder) {
  auto registry = std::make_shared<Registry>();
  TelemetryClient client = TelemetryClient::withRegistry(registry);
  std::string text = registry->textExposition();

  // Each family's HELP and TYPE header, directly followed by its first bucket line, must appear at
  // or after the previous family's header. This fixes the order: prediction, batch, explanation,
  // evaluation, training.
  size_t previous = 0;
  for (const HistogramSpec* histogram_spec :
       {&kPredictionHistogram, &kBatchPredictionHistogram, &kExplanationHistogram,
        &kEvaluationHistogram, &kTrainingHistogram}) {
    std::string name(histogram_spec->name);
    std::string header = "# HELP " + name + " " + std::string(histogram_spec->help) + "\n# TYPE " +
                         name + " histogram\n" + name + "_bucket{";
    size_t at = text.find(header);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GE(at, previous) << name;
    previous = at;
  }
  // An unused registry still lists every bucket of each family at zero. These two lists pin the
  // prediction and training bounds.
  for (const char* le :
       {"0.0001", "0.0003", "0.001", "0.003", "0.01", "0.03", "0.1", "0.3", "1", "+Inf"}) {
    EXPECT_EQ(bucket(text, kPrediction, le), 0) << le;
  }
  for (const char* le : {"10", "30", "100", "300", "1000", "3000", "10000", "30000", "100000"}) {
    EXPECT_EQ(bucket(text, kTraining, le), 0) << le;
  }
}

TEST(TelemetryClient, TrackingWhileOffDoesNothing) {
  // stop() runs first so the global client is off before it is checked. Both it and the
  // default-constructed client have no exposer or registry, so every track call below must do
  // nothing.
  stop();
  TelemetryClient empty;
  for (TelemetryClient* client : {&globalTelemetryClient, &empty}) {
    EXPECT_FALSE(client->hasExposer());
    EXPECT_EQ(client->registry(), nullptr);
    client->trackPrediction(1);
    client->trackBatchPredictions(1, 10);
    client->trackExplanation(1);
    client->trackEvaluation(1);
    client->trackTraining(1);
  }
  // Repeated stop() calls must not throw and must leave the global client without a registry.
  stop();
  stop();
  EXPECT_EQ(globalTelemetryClient.registry(), nullptr);
}

// A moved-from client must not keep pointers into the registry it gave away.
TEST(TelemetryClient, MovedFromClientIsOff) {
  auto registry = std::make_shared<Registry>();
  TelemetryClient client = TelemetryClient::withRegistry(registry);
  TelemetryClient other = std::move(client);
  client.trackPrediction(0.01);
  other.trackPrediction(0.01);
  // Both clients tracked once, but only other still holds the registry, so the count is 1.
  EXPECT_EQ(sampleValue(registry->textExposition(), kPrediction + "_count"), 1);
}

TEST(TelemetryClient, ConcurrentTracksWithScrapesGiveExactTotals) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100'000;
  auto registry = std::make_shared<Registry>();
  TelemetryClient client = TelemetryClient::withRegistry(registry);

  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  // Each scrape must be consistent within itself, with the +Inf bucket equal to the count. The
  // count must also never go backwards between scrapes.
  std::thread scraper([&] {
    double last_count = 0;
    // At least one scrape, even when a loaded machine schedules this thread after the workers.
    do {
      std::string text = registry->textExposition();
      double count = sampleValue(text, kPrediction + "_count");
      EXPECT_EQ(bucket(text, kPrediction, "+Inf"), count);
      EXPECT_GE(count, last_count);
      last_count = count;
      scrapes.fetch_add(1);
    } while (!done.load());
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&client, t] {
      // Dyadic values keep every partial sum exact, so the total can be compared exactly.
      double seconds = t % 2 == 0 ? 0.0625 : 0.5;
      for (int i = 0; i < kPerThread; ++i) {
        client.trackPrediction(seconds);
        if (i % 100 == 0) {
          // Every 100th iteration also tracks a batch of 4, which gives 100000 / 100 = 1000
          // batches per thread.
          client.trackBatchPredictions(seconds, 4);
        }
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  // done is set only after every worker has joined, so the scraper may still see the final totals
  // on its last pass.
  done = true;
  scraper.join();
  EXPECT_GT(scrapes.load(), 0);

  std::string text = registry->textExposition();
  // The even-numbered threads track 0.0625 and the odd ones 0.5, so half = 8 / 2 × 100000 = 400000
  // observations of each value.
  const double half = kThreads / 2 * kPerThread;
  EXPECT_EQ(sampleValue(text, kPrediction + "_count"), kThreads * kPerThread);
  // 0.0625 is above the 0.03 bound but within 0.1, and 0.5 only fits from the 1 bound up. So the
  // 0.1 and 0.3 buckets hold half, and the 1 bucket holds everything.
  EXPECT_EQ(bucket(text, kPrediction, "0.03"), 0);
  EXPECT_EQ(bucket(text, kPrediction, "0.1"), half);
  EXPECT_EQ(bucket(text, kPrediction, "0.3"), half);
  EXPECT_EQ(bucket(text, kPrediction, "1"), 2 * half);
  EXPECT_EQ(sampleValue(text, kPrediction + "_sum"), half * 0.0625 + half * 0.5);
  // 8 threads × 1000 batches × 4 = 32000 batch observations, half at each value.
  const double batches = kThreads * (kPerThread / 100) * 4;
  EXPECT_EQ(sampleValue(text, kBatch + "_count"), batches);
  EXPECT_EQ(sampleValue(text, kBatch + "_sum"), batches / 2 * 0.0625 + batches / 2 * 0.5);
}

TEST(Histogram, BoundsAreInclusiveAndNanGoesToInf) {
  Histogram histogram({1, 2});
  // With bounds {1, 2}, -5 and 1.0 land in the ≤1 bucket, 1.5 and 2.0 in ≤2, and 2.5 and NaN only
  // in +Inf. That gives cumulative counts 2, 4, 6, and the NaN makes the sum NaN.
  for (double value : {-5.0, 1.0, 1.5, 2.0, 2.5, std::nan("")}) {
    histogram.observe(value);
  }
  // A second argument of 0 leaves the count and buckets unchanged; the count stays 6 after seven
  // calls.
  histogram.observe(0.5, 0);
  Histogram::Snapshot snapshot = histogram.snapshot();
  EXPECT_EQ(snapshot.cumulative_counts, (std::vector<uint64_t>{2, 4, 6}));
  EXPECT_EQ(snapshot.count, 6);
  EXPECT_TRUE(std::isnan(snapshot.sum));
  // Bounds must be increasing, so {2, 1} throws.
  EXPECT_THROW(Histogram({2, 1}), std::invalid_argument);
}

TEST(Registry, EscapesHelpAndLabelValues) {
  Registry registry;
  // The HELP text escapes backslash and newline but keeps the double quote, while the label value
  // escapes all three. The bound 1e6 is printed as 1e+06.
  registry.addHistogramFamily("m", "a\\b\nc\"", "l", "x\"y\\z\n", {1e6});
  EXPECT_EQ(registry.textExposition(),
            "# HELP m a\\\\b\\nc\"\n"
            "# TYPE m histogram\n"
            "m_bucket{l=\"x\\\"y\\\\z\\n\",le=\"1e+06\"} 0\n"
            "m_bucket{l=\"x\\\"y\\\\z\\n\",le=\"+Inf\"} 0\n"
            "m_sum{l=\"x\\\"y\\\\z\\n\"} 0\n"
            "m_count{l=\"x\\\"y\\\\z\\n\"} 0\n");
  // Registering a second family with an already used name throws.
  EXPECT_THROW(registry.addHistogramFamily("m", "", "l", "", {}), std::invalid_argument);
}

// The server reads the port as text and would keep only its low 16 bits, or take a list.
TEST(Exposer, RefusesAddressesOutsideOnePlainPort) {
  for (const char* address :
       {"127.0.0.1:70000", "127.0.0.1:65536", "127.0.0.1:4294967295", "127.0.0.1:", "127.0.0.1",
        ":8080", "127.0.0.1:80,127.0.0.1:81", "127.0.0.1:443s", "127.0.0.1:-1"}) {
    // Each address has a port that is out of range, missing, a list, suffixed or signed, or has no
    // host, so the constructor must throw.
    EXPECT_THROW(Exposer(address, 2), std::runtime_error) << address;
  }
}

// Scrapes hold the registry only through a weak reference: releasing it, then stopping the
// server, while scrapes are in flight must neither crash nor serve a broken response.
TEST(Exposer, ReleasingTheRegistryAndStoppingDuringScrapesIsSafe) {
  // Five rounds give the release and shutdown races several chances to show up.
  for (int round = 0; round < 5; ++round) {
    auto registry = std::make_shared<Registry>();
    TelemetryClient client = TelemetryClient::withRegistry(registry);
    // Port 0 lets the system pick a free port, which port() then reports.
    auto exposer = std::make_unique<Exposer>("127.0.0.1:0", 2);
    exposer->registerRegistry(registry, std::string(kMetricsPath));
    uint16_t port = exposer->port();
    ASSERT_NE(port, 0);
    EXPECT_NE(httpGet(port, "/metrics").find(std::string("# HELP ") + kPrediction),
              std::string::npos);
    // Only the registered path is served; a longer path gets a 404 status line.
    EXPECT_EQ(httpGet(port, "/metrics/x").rfind("HTTP/1.1 404", 0), 0);

    std::atomic<bool> done{false};
    std::vector<std::thread> scrapers;
    for (int t = 0; t < 2; ++t) {
      scrapers.emplace_back([&done, port] {
        while (!done.load()) {
          std::string response = httpGet(port, "/metrics");
          // A scrape that races the release or shutdown may receive nothing, but anything it does
          // receive must begin with the 200 status line.
          EXPECT_TRUE(response.empty() || response.rfind("HTTP/1.1 200 OK", 0) == 0) << response;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Replacing the client with a default one drops its hold on the registry before the test's
    // last shared_ptr goes, so the exposer's weak reference expires while scrapes continue.
    client = TelemetryClient();
    registry.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Destroying the exposer stops the server while the scrapers are still connecting.
    exposer.reset();
    done = true;
    for (std::thread& scraper : scrapers) {
      scraper.join();
    }
    // Once the exposer is gone nothing listens on the port, so httpGet returns the empty string.
    EXPECT_EQ(httpGet(port, "/metrics"), "");
  }
}

}  // namespace
}  // namespace lumora::telemetry
