#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/data/ValueColumnBase.h"
#include "lumora/dataset/sources/DataSource.h"

namespace lumora::data {
class ColumnMap;
}  // namespace lumora::data

namespace lumora::dataset::cold_start {

/**
 * The lines of prepared cold-start data: a header line "<label column><delimiter><text column>",
 * then one line "<label><delimiter><text>" per row, built on demand from two string columns that
 * the source shares with the column map it was made from.
 *
 * The lines are read back as CSV records, so a field (name, label or text) that holds the
 * delimiter, an LF or a CR, or that starts with a double quote, is written between double quotes
 * with each of its double quotes doubled; every other field keeps its bytes as they are.
 *
 * Read by one loader at a time, not synchronised.
 */
class ColdStartDataSource final : public DataSource {
 public:
  /**
   * @param columns           holds the two string columns; they are shared, not copied
   * @param text_column_name  the second field of every line
   * @param label_column_name the first field of every line
   * @param delimiter         separates the two fields
   * @param resource_name     returned by `resourceName`
   * @throws std::invalid_argument when a column is missing or not a string value column (the
   *         messages of `ColumnMap::getValueColumn`)
   */
  ColdStartDataSource(const data::ColumnMap& columns, std::string text_column_name,
                      std::string label_column_name, char delimiter, std::string resource_name);

  static std::shared_ptr<ColdStartDataSource> make(const data::ColumnMap& columns,
                                                   std::string text_column_name,
                                                   std::string label_column_name, char delimiter,
                                                   std::string resource_name);

  /// Lines as `nextLine` gives them; the pending header counts as one of them.
  std::optional<std::vector<std::string>> nextBatch(size_t target_batch_size) override;

  /// The header first (after construction and `restart`), then one line per row.
  std::optional<std::string> nextLine() override;

  std::string resourceName() const override { return resource_name_; }

  /// Back to the pending header and the first row.
  void restart() override;

  /// The label of every row, in line order (shared with the column map it was made from).
  const std::shared_ptr<data::ValueColumnBase<std::string>>& labelColumn() const {
    return label_column_;
  }

 private:
  std::string headerLine() const;
  std::string rowLine(uint64_t row) const;
  void appendField(std::string& line, std::string_view field) const;

  std::shared_ptr<data::ValueColumnBase<std::string>> text_column_;
  std::shared_ptr<data::ValueColumnBase<std::string>> label_column_;
  uint64_t next_row_ = 0;
  std::string text_column_name_;
  std::string label_column_name_;
  char delimiter_;
  std::optional<std::string> pending_header_;
  std::string resource_name_;
};

}  // namespace lumora::dataset::cold_start
