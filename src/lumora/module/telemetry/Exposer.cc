#include "lumora/module/telemetry/Exposer.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "lumora/module/telemetry/Registry.h"

namespace lumora::telemetry {

namespace {

constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char* kPlainText = "text/plain; charset=utf-8";

/**
 * How long a connection may take to send its request head, counted from when a server thread
 * takes it up. A scraper sends its request at once; a connection that sends nothing, or trickles
 * a byte now and then, holds a server thread only this long instead of the server's 30 seconds,
 * so that a few of them cannot keep every thread from the scrapes.
 */
constexpr const char* kRequestTimeoutMs = "1000";

/**
 * The server reads the address as an option text: it would accept a comma-separated list of
 * ports, port suffixes and ports past 65535 (keeping the low 16 bits, so 70000 would bind
 * 4464). Only one plain "<host>:<port>" within range may reach it.
 */
void checkBindAddress(const std::string& bind_address) {
  size_t colon = bind_address.rfind(':');
  bool is_valid =
      colon != std::string::npos && colon > 0 && bind_address.find(',') == std::string::npos;
  std::string port = is_valid ? bind_address.substr(colon + 1) : "";
  is_valid = is_valid && !port.empty() && port.size() <= 5 &&
             port.find_first_not_of("0123456789") == std::string::npos && std::stoul(port) <= 65535;
  if (!is_valid) {
    throw std::runtime_error(fmt::format("Invalid listening address '{}'.", bind_address));
  }
}

void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mg_init_library(0); });
}

/// A socket address to connect to the listener at `host` (numeric IPv4 or IPv6, possibly in
/// brackets) and `port`, or an empty address (family AF_UNSPEC) when the host is not numeric.
sockaddr_storage listenerAddress(std::string host, int port) {
  sockaddr_storage address{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &ipv4->sin_addr) == 1) {
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (inet_pton(AF_INET6, host.c_str(), &ipv6->sin6_addr) == 1) {
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(static_cast<uint16_t>(port));
  }
  return address;
}

void connectAndClose(const sockaddr_storage& address) {
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  socklen_t size = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  (void)connect(fd, reinterpret_cast<const sockaddr*>(&address), size);
  close(fd);
}

/// Writes a complete response. The server's own response helpers stamp a Date header through
/// the non-reentrant gmtime, which races between its threads; scrapers need no date.
void sendResponse(mg_connection* connection, const char* status, const char* content_type,
                  const std::string& body) {
  std::string head = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n",
      status, content_type, body.size());
  mg_write(connection, head.data(), head.size());
  mg_write(connection, body.data(), body.size());
}

/// The server's own diagnostics would go to a log file we do not configure; failures that
/// matter surface as exceptions from the constructor instead.
int dropServerMessage(const mg_connection* /*connection*/, const char* /*message*/) { return 1; }

}  // namespace

Exposer::Exposer(const std::string& bind_address, uint32_t num_threads) {
  checkBindAddress(bind_address);
  initLibraryOnce();

  std::string threads = std::to_string(num_threads);
  const char* options[] = {"listening_ports",
                           bind_address.c_str(),
                           "num_threads",
                           threads.c_str(),
                           "request_timeout_ms",
                           kRequestTimeoutMs,
                           "enable_directory_listing",
                           "no",
                           nullptr};
  mg_callbacks callbacks{};
  callbacks.log_message = &dropServerMessage;
  mg_init_data init{&callbacks, this, options};
  unsigned error_code = 0;
  char error_text[256] = "";
  mg_error_data error{&error_code, error_text, sizeof(error_text)};

  context_ = mg_start2(&init, &error);
  if (context_ == nullptr) {
    throw std::runtime_error(
        fmt::format("Cannot listen on {}: {} (code {}).", bind_address, error_text, error_code));
  }
  // One catch-all handler, so that every request not answered with metrics gets the same 404
  // whatever its path or method.
  mg_set_request_handler(context_, "**", &Exposer::handleRequest, this);

  mg_server_port port{};
  if (mg_get_server_ports(context_, 1, &port) == 1) {
    port_ = static_cast<uint16_t>(port.port);
    wake_address_ = listenerAddress(bind_address.substr(0, bind_address.rfind(':')), port.port);
  }
}

Exposer::~Exposer() {
  if (context_ == nullptr) {
    return;
  }
  // The server notices a stop request only between polls of its listening socket, each of
  // which waits up to 2 seconds; connecting to it ends the poll at once, so that stopping
  // (and process exit) does not stall. The first connection waits a moment so that it lands
  // after the stop request: one accepted before it could be queued and never closed.
  std::atomic<bool> is_stopped{false};
  std::thread waker;
  if (wake_address_.ss_family != AF_UNSPEC) {
    waker = std::thread([this, &is_stopped] {
      while (!is_stopped.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!is_stopped.load()) {
          connectAndClose(wake_address_);
        }
      }
    });
  }
  mg_stop(context_);
  is_stopped = true;
  if (waker.joinable()) {
    waker.join();
  }
}

void Exposer::registerRegistry(const std::weak_ptr<Registry>& registry, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  endpoints_.emplace_back(path, registry);
}

std::optional<std::string> Exposer::collect(const std::string& path) const {
  std::vector<std::shared_ptr<Registry>> registries;
  bool is_known_path = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [endpoint_path, registry] : endpoints_) {
      if (endpoint_path == path) {
        is_known_path = true;
        if (auto alive = registry.lock()) {
          registries.push_back(std::move(alive));
        }
      }
    }
  }
  if (!is_known_path) {
    return std::nullopt;
  }
  std::string body;
  for (const auto& registry : registries) {
    body += registry->textExposition();
  }
  return body;
}

int Exposer::handleRequest(mg_connection* connection, void* exposer) {
  // Called from the server's C threads: nothing may propagate out of here.
  try {
    const mg_request_info* request = mg_get_request_info(connection);
    std::optional<std::string> body;
    // The raw path, not the server's cleaned one, so that "//metrics" or "/x/../metrics" are
    // not taken for the metrics path.
    if (request != nullptr && request->request_method != nullptr &&
        request->local_uri_raw != nullptr && std::strcmp(request->request_method, "GET") == 0) {
      body = static_cast<const Exposer*>(exposer)->collect(request->local_uri_raw);
    }
    if (!body) {
      sendResponse(connection, "404 Not Found", kPlainText, "Not Found\n");
      return 404;
    }
    sendResponse(connection, "200 OK", kMetricsContentType, *body);
    return 200;
  } catch (...) {
    // Only allocation can fail, and always before anything was written.
    static constexpr char kServerError[] =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    mg_write(connection, kServerError, sizeof(kServerError) - 1);
    return 500;
  }
}

}  // namespace lumora::telemetry
