#pragma once

#include <cstddef>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/dataset/sources/DataSource.h"

namespace lumora::dataset {

/**
 * The lines of a local file, LF-separated. The file is read in binary (no newline
 * translation), so a CR before each LF stays at the end of its line; `parseCsvLine` removes it.
 * A last line without a trailing LF is returned like any other.
 *
 * Reads go through a 1 MiB buffer of its own, scanned for LFs, so a batch of lines costs one
 * large read per MiB rather than per-character stream calls. Not synchronised.
 */
class FileDataSource final : public DataSource {
 public:
  /// Bytes read from the file at a time; lines longer than this grow the buffer.
  static constexpr size_t kBufferBytes = size_t{1} << 20;

  /// @throws std::runtime_error "Unable to open input file '<filename>'".
  explicit FileDataSource(std::string filename);

  static std::shared_ptr<FileDataSource> make(std::string filename);

  /**
   * Up to `target_batch_size` non-empty lines (empty lines are skipped and do not count). Empty
   * optional when none was found, and always after the end of the file until `restart`.
   */
  std::optional<std::vector<std::string>> nextBatch(size_t target_batch_size) override;

  /// The next line, empty lines included; empty optional after the last one.
  std::optional<std::string> nextLine() override;

  /// The file name as given.
  std::string resourceName() const override { return filename_; }

  /// Back to offset 0; the next read returns the first line again.
  void restart() override;

 private:
  /// The next line as a view into `buffer_`, valid until the next call; false at the end.
  bool readLine(std::string_view& line);

  /// Moves unread bytes to the front and appends the next chunk of the file; false when the
  /// file has nothing more.
  bool refill();

  std::ifstream stream_;
  std::string filename_;
  std::vector<char> buffer_;
  size_t begin_ = 0;          ///< first unread byte of `buffer_`
  size_t end_ = 0;            ///< one past the last valid byte of `buffer_`
  bool stream_done_ = false;  ///< the file has been read to its end (or a read failed)
  bool at_end_ = false;       ///< every line has been returned; reads fail until `restart`
};

}  // namespace lumora::dataset
