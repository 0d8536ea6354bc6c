/*
 * Builds a map from each header cell name to its column index by splitting the header with
 * parseCsvLine, and answers lookups from that map.
 */
#include "lumora/dataset/sources/HeaderColumnMap.h"

#include <vector>

#include "lumora/dataset/sources/CsvParser.h"

namespace lumora::dataset {

HeaderColumnMap::HeaderColumnMap(const std::string& header, char delimiter) {
  std::vector<std::string> names = parseCsvLine(header, delimiter);
  // Reserves room for every cell; repeated names leave the map smaller than this.
  positions_.reserve(names.size());
  for (uint32_t i = 0; i < names.size(); ++i) {
    // A repeated name keeps its last position.
    positions_[std::move(names[i])] = i;
  }
}

std::optional<uint32_t> HeaderColumnMap::find(const std::string& name) const {
  auto it = positions_.find(name);
  if (it == positions_.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace lumora::dataset
