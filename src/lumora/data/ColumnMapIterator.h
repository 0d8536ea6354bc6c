#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumora/data/ColumnMap.h"
#include "lumora/dataset/sources/DataSource.h"

namespace lumora::data {

/**
 * Reads a `DataSource` of delimited lines in chunks of `rows_per_load` lines, each chunk as a
 * `ColumnMap` of string columns named by the header. Lines of a chunk are parsed in parallel.
 * Copies share the source, so reading through a copy advances the original too. The source is
 * called from the calling thread only.
 */
class ColumnMapIterator {
 public:
  /**
   * Restarts `source` and reads its first line as the header.
   * @throws std::invalid_argument "DataSource was found to be empty." when the source has no
   *         line, when `source` is null, and when `rows_per_load` is 0
   */
  ColumnMapIterator(dataset::DataSourcePtr source, char delimiter, uint64_t rows_per_load);

  /**
   * The next chunk of up to `rows_per_load` lines, or an empty optional once the source returns
   * no line (an empty optional or an empty list). Asking again asks the source again.
   * @throws std::invalid_argument "Expected <n> columns. But received row '<line>' with <m>
   *         columns." for a line with another number of cells than the header (the chunk is lost)
   */
  std::optional<ColumnMap> next();

  const std::vector<std::string>& header() const { return header_; }
  char delimiter() const { return delimiter_; }
  uint64_t rowsPerLoad() const { return rows_per_load_; }
  const dataset::DataSourcePtr& source() const { return source_; }

 private:
  dataset::DataSourcePtr source_;
  char delimiter_;
  uint64_t rows_per_load_;
  std::vector<std::string> header_;
};

}  // namespace lumora::data
