/*
 * Looks cells up by the identifier's name; a missing key reads as an empty string, the same as an
 * empty cell.
 */
#include "lumora/dataset/views/MapSampleRef.h"

namespace lumora::dataset {

MapSampleRef::MapSampleRef(const MapInput& row) : row_(&row) {}

std::string MapSampleRef::column(const ColumnIdentifier& column) const {
  auto it = row_->find(column.columnName());
  if (it == row_->end()) {
    return {};
  }
  return it->second;
}

}  // namespace lumora::dataset
