#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lumora::telemetry {

class Exposer;
class Histogram;
class Registry;

/**
 * The latency histograms of the AutoML front class, and the endpoint that serves them.
 *
 * An empty client (default-constructed) is telemetry off: every track call is one null check
 * and records nothing. A client made by `create` owns a running endpoint and a registry with
 * the five latency families, labelled with this process's instance id.
 *
 * Track calls may run on any number of threads at once and alongside scrapes. Replacing or
 * destroying a client must not race with track calls on it.
 */
class TelemetryClient {
 public:
  TelemetryClient() = default;
  ~TelemetryClient();

  TelemetryClient(TelemetryClient&& other) noexcept;
  TelemetryClient& operator=(TelemetryClient&& other) noexcept;
  TelemetryClient(const TelemetryClient&) = delete;
  TelemetryClient& operator=(const TelemetryClient&) = delete;

  /**
   * Serves the histograms at "/metrics" on `address` ("<host>:<port>") with 2 server threads.
   * Never throws: when the endpoint cannot be created (typically the port is taken) it logs
   * an error line and returns an empty client.
   */
  static TelemetryClient create(const std::string& address);

  /**
   * Adds the five latency families to `registry` and tracks into them, without any endpoint
   * (for embedding the histograms in another exposition, and for tests).
   */
  static TelemetryClient withRegistry(std::shared_ptr<Registry> registry);

  /// Durations are in seconds.
  void trackPrediction(double seconds);
  /// Counts `batch_size` predictions that each took `seconds`, in one update.
  void trackBatchPredictions(double seconds, uint32_t batch_size);
  void trackExplanation(double seconds);
  void trackEvaluation(double seconds);
  void trackTraining(double seconds);

  bool hasExposer() const { return exposer_ != nullptr; }
  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<Exposer> exposer_;
  std::shared_ptr<Registry> registry_;
  // Point into registry_; all null exactly when registry_ is.
  Histogram* prediction_histogram_ = nullptr;
  Histogram* batch_prediction_histogram_ = nullptr;
  Histogram* explanation_histogram_ = nullptr;
  Histogram* evaluation_histogram_ = nullptr;
  Histogram* training_histogram_ = nullptr;
};

/**
 * The process-wide client: empty at load, replaced by `start`, emptied by `stop`, destroyed
 * (stopping a running endpoint) at process exit. Not locked: start, stop and the track calls
 * of the AutoML front class all run on the Python thread.
 */
extern TelemetryClient globalTelemetryClient;

/**
 * Serves the latency histograms at "http://127.0.0.1:<port>/metrics" and returns that URL.
 * The URL is returned even when the endpoint could not be created (the failure is logged and
 * telemetry stays off).
 * @throws std::runtime_error if telemetry is already running.
 */
std::string start(uint32_t port);

/// Stops the endpoint and drops the histograms; a later `start` begins from zero. Idempotent.
void stop();

}  // namespace lumora::telemetry
