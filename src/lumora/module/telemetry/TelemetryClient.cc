/*
 * Routes latency samples into five histogram families and, for clients made by create, serves them
 * over HTTP through an Exposer. create builds the exposer and a registry, registers the registry
 * at the metrics path, then has withRegistry add the families and keep raw pointers into them.
 * Each track call is a null check on one pointer. start and stop replace the process-wide client
 * through move assignment.
 */
#include "lumora/module/telemetry/TelemetryClient.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "lumora/module/Random.h"
#include "lumora/module/logging.h"
#include "lumora/module/telemetry/Exposer.h"
#include "lumora/module/telemetry/Registry.h"
#include "lumora/module/telemetry/metric_names.h"

namespace lumora::telemetry {

namespace {

/// Enough threads that the connections of stalled or slow clients, each held until the
/// exposer's request timeout, leave some for the scrapes.
constexpr uint32_t kServerThreads = 32;

// Every family gets the same label, this process's instance id; the spec's views and bound array
// are copied into the strings and vector the registry takes.
Histogram* addFamily(Registry& registry, const HistogramSpec& histogram_spec) {
  return &registry
              .addHistogramFamily(
                  std::string(histogram_spec.name), std::string(histogram_spec.help),
                  std::string(kInstanceLabel), instanceId(),
                  std::vector<double>(histogram_spec.bounds.begin(), histogram_spec.bounds.end()))
              .histogram();
}

}  // namespace

TelemetryClient globalTelemetryClient;

TelemetryClient::~TelemetryClient() = default;

// Nulling the source's pointers leaves it an empty client, so its track calls afterwards record
// nothing.
TelemetryClient::TelemetryClient(TelemetryClient&& other) noexcept
    : exposer_(std::move(other.exposer_)),
      registry_(std::move(other.registry_)),
      prediction_histogram_(std::exchange(other.prediction_histogram_, nullptr)),
      batch_prediction_histogram_(std::exchange(other.batch_prediction_histogram_, nullptr)),
      explanation_histogram_(std::exchange(other.explanation_histogram_, nullptr)),
      evaluation_histogram_(std::exchange(other.evaluation_histogram_, nullptr)),
      training_histogram_(std::exchange(other.training_histogram_, nullptr)) {}

TelemetryClient& TelemetryClient::operator=(TelemetryClient&& other) noexcept {
  if (this == &other) {
    return *this;
  }
  // Move out first so that the old endpoint and registry die only after this client has
  // stopped pointing into them.
  TelemetryClient old(std::move(*this));
  exposer_ = std::move(other.exposer_);
  registry_ = std::move(other.registry_);
  prediction_histogram_ = std::exchange(other.prediction_histogram_, nullptr);
  batch_prediction_histogram_ = std::exchange(other.batch_prediction_histogram_, nullptr);
  explanation_histogram_ = std::exchange(other.explanation_histogram_, nullptr);
  evaluation_histogram_ = std::exchange(other.evaluation_histogram_, nullptr);
  training_histogram_ = std::exchange(other.training_histogram_, nullptr);
  return *this;
}

TelemetryClient TelemetryClient::withRegistry(std::shared_ptr<Registry> registry) {
  TelemetryClient client;
  client.prediction_histogram_ = addFamily(*registry, kPredictionHistogram);
  client.batch_prediction_histogram_ = addFamily(*registry, kBatchPredictionHistogram);
  client.explanation_histogram_ = addFamily(*registry, kExplanationHistogram);
  client.evaluation_histogram_ = addFamily(*registry, kEvaluationHistogram);
  client.training_histogram_ = addFamily(*registry, kTrainingHistogram);
  // Moved only after the five adds, which dereference registry; a duplicate family name throws out
  // of an add.
  client.registry_ = std::move(registry);
  return client;
}

TelemetryClient TelemetryClient::create(const std::string& address) {
  try {
    // Port 0 would let the server pick a free port of its own, which the URL that `start`
    // returns does not name; it fails like a port that cannot be listened on.
    if (address.ends_with(":0")) {
      // Caught below like any other failure: the error is logged and an empty client returned.
      throw std::runtime_error("Port 0 names no port to listen on.");
    }
    auto exposer = std::make_shared<Exposer>(address, kServerThreads);
    auto registry = std::make_shared<Registry>();
    // The registry is served before any family is added, so a scrape in that window sees an empty
    // or partial exposition.
    exposer->registerRegistry(registry, std::string(kMetricsPath));
    TelemetryClient client = withRegistry(std::move(registry));
    client.exposer_ = std::move(exposer);
    return client;
  } catch (const std::exception&) {
    logging::error("Cannot start telemetry client on " + address +
                   ", possibly there is already a telemetry instance on this port. Please "
                   "choose a different port if you want to use telemetry. Continuing without "
                   "telemetry.");
    return TelemetryClient();
  }
}

void TelemetryClient::trackPrediction(double seconds) {
  if (prediction_histogram_ != nullptr) {
    prediction_histogram_->observe(seconds);
  }
}

// batch_size goes to the histogram with the single duration, so one update counts the whole batch.
void TelemetryClient::trackBatchPredictions(double seconds, uint32_t batch_size) {
  if (batch_prediction_histogram_ != nullptr) {
    batch_prediction_histogram_->observe(seconds, batch_size);
  }
}

void TelemetryClient::trackExplanation(double seconds) {
  if (explanation_histogram_ != nullptr) {
    explanation_histogram_->observe(seconds);
  }
}

void TelemetryClient::trackEvaluation(double seconds) {
  if (evaluation_histogram_ != nullptr) {
    evaluation_histogram_->observe(seconds);
  }
}

void TelemetryClient::trackTraining(double seconds) {
  if (training_histogram_ != nullptr) {
    training_histogram_->observe(seconds);
  }
}

std::string start(uint32_t port) {
  // Only a running endpoint blocks a new start; after a failed create the global client is empty,
  // so start can be called again.
  if (globalTelemetryClient.hasExposer()) {
    throw std::runtime_error(
        "Trying to start telemetry client when one is already running. You should stop the "
        "current client before starting a new one.");
  }
  std::string address = "127.0.0.1:" + std::to_string(port);
  globalTelemetryClient = TelemetryClient::create(address);
  return "http://" + address + std::string(kMetricsPath);
}

// Move-assigning an empty client destroys the old one, dropping the endpoint and histograms; on an
// already empty client nothing changes.
void stop() { globalTelemetryClient = TelemetryClient(); }

}  // namespace lumora::telemetry
