#pragma once

#include <cstdint>
#include <string>

/**
 * The library logger "lumora". It exists only after `setup`; until then (and after a failed
 * setup) every call here is dropped. Messages are logged verbatim, never used as format strings.
 */
namespace lumora::logging {

void setup(bool log_to_stderr, const std::string& path, const std::string& level,
           const std::string& pattern, uint32_t flush_interval);

void critical(const std::string& message);
void error(const std::string& message);
void warn(const std::string& message);
void info(const std::string& message);
void debug(const std::string& message);
void trace(const std::string& message);

/// True when the logger exists and writes info lines: callers skip formatting otherwise.
bool infoEnabled();

/// Flushes every sink of the logger, when there is one.
void flush();

}  // namespace lumora::logging
