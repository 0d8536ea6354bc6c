#pragma once

#include <cstdint>

#include "lumora/search/SketchTable.h"

namespace lumora::search {

/**
 * The sketch of one document of the retrieval index: exactly one `SketchTable`. Immutable after
 * construction; safe to score from many threads.
 */
class DocSketch {
 public:
  /// See `SketchTable::SketchTable`.
  DocSketch(uint32_t num_tables, uint32_t range, uint8_t num_elements, const uint32_t* hashes)
      : table_(num_tables, range, num_elements, hashes) {}

  explicit DocSketch(SketchTable table) : table_(std::move(table)) {}

  /// See `SketchTable::getScore`; `counters` holds at least `numElements()` entries.
  float getScore(const uint32_t* query_hashes, uint32_t query_count, uint32_t* counters,
                 const float* collision_to_similarity) const {
    return table_.getScore(query_hashes, query_count, counters, collision_to_similarity);
  }

  uint8_t numElements() const { return table_.numElements(); }
  const SketchTable& table() const { return table_; }

 private:
  SketchTable table_;
};

}  // namespace lumora::search
