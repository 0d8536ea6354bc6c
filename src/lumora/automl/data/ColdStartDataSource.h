#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumora/dataset/DataSource.h"

namespace lumora::dataset::cold_start {

/**
 * The lines of prepared cold-start data: a header line "<label column><delimiter><text column>",
 * then one line "<label><delimiter><text>" per row, with no quoting or escaping. Holds the two
 * columns as given; both have the same number of rows. Read by one loader at a time, not
 * synchronised.
 */
class ColdStartDataSource final : public DataSource {
 public:
  /**
   * @param label_values      one label per row (first field of each line)
   * @param text_values       one text per row (second field); as many as `label_values`
   * @param text_column_name  second field of the header
   * @param label_column_name first field of the header
   * @param delimiter         separates the two fields
   * @param resource_name     returned by `resourceName`
   * @throws std::invalid_argument when the two columns differ in length.
   */
  ColdStartDataSource(std::vector<std::string> label_values, std::vector<std::string> text_values,
                      std::string text_column_name, std::string label_column_name, char delimiter,
                      std::string resource_name);

  /// Lines as `nextLine` gives them; the pending header counts as one of them.
  std::optional<std::vector<std::string>> nextBatch(size_t target_batch_size) override;

  /// The header first (after construction and `restart`), then one line per row.
  std::optional<std::string> nextLine() override;

  std::string resourceName() const override { return resource_name_; }

  /// Back to the pending header and the first row.
  void restart() override;

 private:
  std::string headerLine() const;

  std::vector<std::string> label_values_;
  std::vector<std::string> text_values_;
  uint64_t next_row_ = 0;
  std::string text_column_name_;
  std::string label_column_name_;
  char delimiter_;
  std::optional<std::string> pending_header_;
  std::string resource_name_;
};

}  // namespace lumora::dataset::cold_start
