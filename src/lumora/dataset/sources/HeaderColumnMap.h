#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumora::dataset {

/**
 * The column positions of a CSV header: each cell of the header line maps to its index. A name
 * that occurs more than once maps to its last position, so `size()` (the number of distinct
 * names) can be below the header's cell count; featurizers take `size()` as the header's column
 * count. Read-only after construction, so concurrent lookups are safe.
 */
class HeaderColumnMap {
 public:
  /**
   * Splits `header` with `parseCsvLine` (quotes and line ending handled as for any row).
   * @throws std::invalid_argument for a delimiter `parseCsvLine` rejects or a malformed header.
   */
  HeaderColumnMap(const std::string& header, char delimiter);

  /// The position of `name`, or nothing when the header has no such column.
  std::optional<uint32_t> find(const std::string& name) const;

  bool contains(const std::string& name) const { return positions_.count(name) > 0; }

  /// Number of distinct column names.
  uint32_t size() const { return static_cast<uint32_t>(positions_.size()); }

  const std::unordered_map<std::string, uint32_t>& positions() const { return positions_; }

 private:
  std::unordered_map<std::string, uint32_t> positions_;
};

}  // namespace lumora::dataset
