#pragma once

namespace lumora {

/**
 * The library version, "<major>.<minor>.<patch>+<7 hex digits of the build commit>", fixed when
 * the build is configured. It is `_lumora.__version__`, the first log line and the version
 * string written into every versioned saved file.
 */
extern const char* const libraryVersion;

}  // namespace lumora
