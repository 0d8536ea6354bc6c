#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumora/dataset/sources/DataSource.h"

namespace lumora::dataset {

/**
 * Turns the physical lines of another source into logical CSV records: lines are joined (with
 * one LF between them) while a quoted cell is still open, and lone empty lines between records
 * are skipped. Keeps no reading state between calls; its position is the wrapped source's.
 *
 * The delimiter is checked on every read, not at construction.
 */
class CsvDataSource final : public DataSource {
 public:
  CsvDataSource(DataSourcePtr source, char delimiter);

  static std::shared_ptr<CsvDataSource> make(DataSourcePtr source, char delimiter);

  /// Up to `target_batch_size` records, as `nextLine` gives them.
  std::optional<std::vector<std::string>> nextBatch(size_t target_batch_size) override;

  /**
   * The next logical record.
   * @throws std::invalid_argument for a bad delimiter, and "Reached EOF without closing quoted
   *         column." when the wrapped source ends inside a quoted cell (the lines read by that
   *         call are lost).
   */
  std::optional<std::string> nextLine() override;

  std::string resourceName() const override { return source_->resourceName(); }

  void restart() override { source_->restart(); }

 private:
  DataSourcePtr source_;
  char delimiter_;
};

}  // namespace lumora::dataset
