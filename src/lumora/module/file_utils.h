#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace lumora {

/**
 * Throws std::invalid_argument when `path` holds a NUL byte: the system would read it only up to
 * that byte and open another file. Every opener below checks it first.
 */
void checkPath(const std::string& path);

/**
 * Opens `path` for reading with `mode` added (archives pass std::ios::binary). Throws
 * std::runtime_error "Unable to open input file '<path>'" on failure, a directory included.
 */
std::ifstream openInputFile(const std::string& path,
                            std::ios_base::openmode mode = std::ios_base::in);

/**
 * Opens `path` for writing (truncating unless `mode` says otherwise). Throws
 * std::runtime_error "Unable to open output file '<path>'" on failure.
 */
std::ofstream openOutputFile(const std::string& path,
                             std::ios_base::openmode mode = std::ios_base::out);

/**
 * Saves a file without ever destroying the previous good one. What `path` names decides how:
 * - a regular file, or nothing yet: `write` fills a temporary file beside it, which is flushed to
 *   the disk and then renamed over it, only when writing succeeded; a replaced file's permission
 *   bits carry over, a new file gets the default mode;
 * - a symbolic link: followed to the file it names (also one that does not exist yet), which is
 *   saved as above; the link stays a link;
 * - anything else (a named pipe, a device): opened and written in place, without a rename.
 * On any failure the temporary file is removed and the earlier file stays as it was. An open or
 * rename failure reports "Unable to open output file '<path>'", a failed write (a full disk)
 * "Unable to write output file '<path>'", both with the caller's path; an exception of `write`
 * itself propagates. `mode` only tells text from binary, which are the same on this platform.
 */
void saveFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write,
                        std::ios_base::openmode mode = std::ios_base::binary);

/**
 * Checks an array shape against `expected`: first the number of dimensions, then each extent
 * from axis 0. Throws std::invalid_argument at the first difference.
 */
void checkNumpyArrayShape(const std::vector<uint32_t>& expected, std::span<const int64_t> shape);

}  // namespace lumora
