#include "lumora/module/logging.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "lumora/module/Version.h"
#include "lumora/module/file_utils.h"

namespace lumora::logging {

namespace {

constexpr const char* kLoggerName = "lumora";

/// Exact, case-sensitive level names; spdlog's own parser also takes "warning" and maps every
/// unknown text to off, neither of which the `level` argument allows.
std::optional<spdlog::level::level_enum> parseLevel(const std::string& level) {
  if (level == "trace") return spdlog::level::trace;
  if (level == "debug") return spdlog::level::debug;
  if (level == "info") return spdlog::level::info;
  if (level == "warn") return spdlog::level::warn;
  if (level == "err" || level == "error") return spdlog::level::err;
  if (level == "critical") return spdlog::level::critical;
  if (level == "off") return spdlog::level::off;
  return std::nullopt;
}

/// The file sink would create missing parent folders; a mistyped log directory should fail
/// set-up instead of silently appearing on disk.
void checkParentDirectory(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) {
    return;
  }
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(parent, ec);
  if (std::filesystem::is_directory(status)) {
    return;
  }
  int last_errno = std::filesystem::exists(status) ? ENOTDIR : ENOENT;
  throw spdlog::spdlog_ex("Failed opening file " + path + " for writing", last_errno);
}

}  // namespace

void setup(bool log_to_stderr, const std::string& path, const std::string& level,
           const std::string& pattern, uint32_t flush_interval) {
  // Checked before anything changes: the file sink would open the path cut at the NUL byte.
  checkPath(path);
  try {
    if (auto old_logger = spdlog::get(kLoggerName)) {
      old_logger->flush();
    }
    // Stops the periodic flusher and drops every logger, so the old file sink closes once no
    // other holder remains.
    spdlog::shutdown();

    std::vector<spdlog::sink_ptr> sinks;
    if (log_to_stderr) {
      sinks.push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    }
    if (!path.empty()) {
      checkParentDirectory(path);
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false));
    }

    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    spdlog::register_logger(logger);
    logger->set_pattern(pattern, spdlog::pattern_time_type::local);

    if (flush_interval != 0) {
      spdlog::flush_every(std::chrono::seconds(flush_interval));
    }

    if (std::optional<spdlog::level::level_enum> parsed = parseLevel(level)) {
      logger->set_level(*parsed);
    } else {
      logger->warn("Unknown log level '{}' for logger '{}'", level, logger->name());
    }

    logger->info("lumora {}", libraryVersion);
  } catch (const spdlog::spdlog_ex& e) {
    std::cerr << "Failed to initialize logger: " << e.what() << std::endl;
  }
}

// Messages go in as arguments: a '{' in user text must not be read as a placeholder.
void critical(const std::string& message) {
  if (auto logger = spdlog::get(kLoggerName)) logger->critical("{}", message);
}

void error(const std::string& message) {
  if (auto logger = spdlog::get(kLoggerName)) logger->error("{}", message);
}

void warn(const std::string& message) {
  if (auto logger = spdlog::get(kLoggerName)) logger->warn("{}", message);
}

void info(const std::string& message) {
  if (auto logger = spdlog::get(kLoggerName)) logger->info("{}", message);
}

void debug(const std::string& message) {
  if (auto logger = spdlog::get(kLoggerName)) logger->debug("{}", message);
}

void trace(const std::string& message) {
  if (auto logger = spdlog::get(kLoggerName)) logger->trace("{}", message);
}

bool infoEnabled() {
  auto logger = spdlog::get(kLoggerName);
  return logger != nullptr && logger->should_log(spdlog::level::info);
}

void flush() {
  if (auto logger = spdlog::get(kLoggerName)) logger->flush();
}

}  // namespace lumora::logging
