#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumora/data/Column.h"
#include "lumora/data/ColumnMap.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/dataset/sources/DataSource.h"

namespace lumora::data::test {

/**
 * An in-memory source over `lines`. With `end_with_empty_list`, the end is answered by an empty
 * list instead of an empty optional, as a Python source may do.
 */
class MemoryDataSource final : public dataset::DataSource {
 public:
  explicit MemoryDataSource(std::vector<std::string> lines, bool end_with_empty_list = false)
      : lines_(std::move(lines)), end_with_empty_list_(end_with_empty_list) {}

  static std::shared_ptr<MemoryDataSource> make(std::vector<std::string> lines,
                                                bool end_with_empty_list = false) {
    return std::make_shared<MemoryDataSource>(std::move(lines), end_with_empty_list);
  }

  std::optional<std::vector<std::string>> nextBatch(size_t target_batch_size) override {
    std::vector<std::string> batch;
    while (batch.size() < target_batch_size && next_ < lines_.size()) {
      batch.push_back(lines_[next_++]);
    }
    if (batch.empty() && !end_with_empty_list_) {
      return std::nullopt;
    }
    return batch;
  }

  std::optional<std::string> nextLine() override {
    if (next_ == lines_.size()) {
      return std::nullopt;
    }
    return lines_[next_++];
  }

  std::string resourceName() const override { return "memory"; }
  void restart() override { next_ = 0; }

 private:
  std::vector<std::string> lines_;
  bool end_with_empty_list_;
  size_t next_ = 0;
};

/// The values of a string column.
inline std::vector<std::string> strings(const ColumnPtr& column) {
  return std::dynamic_pointer_cast<StringColumn>(column)->data();
}

/// The values of a token column.
inline std::vector<uint32_t> tokens(const ColumnPtr& column) {
  return std::dynamic_pointer_cast<TokenColumn>(column)->data();
}

}  // namespace lumora::data::test
