#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct mg_connection;
struct mg_context;

namespace lumora::telemetry {

class Registry;

/**
 * An HTTP endpoint that serves registries in the text exposition format. It answers GET on
 * the exact registered paths and 404 to every other path or method; it serves no files and
 * lists no directories.
 *
 * Registries are held by weak reference: a registry may be released while the server runs
 * (a scrape in flight keeps it alive until the response is written; later scrapes of its path
 * get an empty body). Destroying the exposer stops the server and waits for its threads.
 *
 * A connection that has not sent its whole request head within a second of being taken up is
 * closed, so that idle or trickling clients hold a server thread only briefly.
 */
class Exposer {
 public:
  /**
   * Starts listening on `bind_address` ("<host>:<port>", port 0-65535 in decimal) with
   * `num_threads` server threads.
   * @throws std::runtime_error if the address is malformed or cannot be bound.
   */
  Exposer(const std::string& bind_address, uint32_t num_threads);
  ~Exposer();

  Exposer(const Exposer&) = delete;
  Exposer& operator=(const Exposer&) = delete;

  /// The port listened on (the one chosen by the system when bound to port 0).
  uint16_t port() const { return port_; }

  /// Serves `registry` at `path` (such as "/metrics"); several registries may share a path.
  void registerRegistry(const std::weak_ptr<Registry>& registry, const std::string& path);

 private:
  static int handleRequest(mg_connection* connection, void* exposer);

  /// The body for a GET of `path`, or nothing when no registry was registered there.
  std::optional<std::string> collect(const std::string& path) const;

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::weak_ptr<Registry>>> endpoints_;
  mg_context* context_ = nullptr;
  uint16_t port_ = 0;
  sockaddr_storage wake_address_{};  ///< where the listener accepts; AF_UNSPEC if unknown
};

}  // namespace lumora::telemetry
