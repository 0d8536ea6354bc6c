/*
 * Builds, scores, saves and reloads the sketch of one document as a single byte vector: first each
 * table's range + 1 bucket boundaries, then each table's list of element numbers in bucket order.
 * The constructor fills both parts with a counting sort of the element hashes. getScore reads the
 * query's bucket in every table to count collisions per element. load reads the raw fields and
 * then has validateLoaded check every bound that getScore indexes by.
 */
#include "lumora/search/SketchTable.h"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <cereal/archives/binary.hpp>
#include <cereal/types/vector.hpp>
#include <limits>
#include <stdexcept>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"

namespace lumora::search {

// With 2 tables and range 4, the element lists begin at byte 2 × 5 = 10.
SketchTable::SketchTable(uint32_t num_tables, uint32_t range, uint8_t num_elements,
                         const uint32_t* hashes)
    : range_(range),
      num_elements_(num_elements),
      num_tables_(num_tables),
      elements_offset_(uint64_t{num_tables} * (uint64_t{range} + 1)) {
  // Continuing that example with 3 elements, the storage takes 2 × (5 + 3) = 16 bytes.
  const uint64_t size = uint64_t{num_tables} * (uint64_t{range} + 1 + num_elements);
  LUMORA_CHECK_ARG(size <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("A doc sketch of {} tables, {} buckets and {} elements takes {} "
                               "bytes, more than the 4294967295 a sketch may hold.",
                               num_tables, range, num_elements, size));
  // Every hash is checked before storage is sized, because boundaries[hash + 1] must stay within
  // the table's range + 1 entries.
  for (uint64_t i = 0; i < uint64_t{num_tables} * num_elements; i++) {
    if (hashes[i] >= range) {
      throw std::out_of_range(
          fmt::format("Hash value {} is not below the sketch range {}.", hashes[i], range));
    }
  }
  storage_.assign(size, 0);
  for (uint32_t t = 0; t < num_tables; t++) {
    uint8_t* boundaries = storage_.data() + uint64_t{t} * (uint64_t{range} + 1);
    uint8_t* elements = storage_.data() + elements_offset_ + uint64_t{t} * num_elements;
    // Counting sort: boundaries first hold bucket sizes shifted by one, then their prefix sums.
    for (uint32_t e = 0; e < num_elements; e++) {
      // A bucket holds at most num_elements (≤ 255) entries, so one-byte counts cannot wrap.
      boundaries[hashes[uint64_t{e} * num_tables + t] + 1]++;
    }
    // For table hashes 2, 0, 2 and range 4, the counts [0,1,0,2,0] become [0,1,1,3,3], so bucket 2
    // spans positions 1 to 2.
    for (uint32_t b = 0; b < range; b++) {
      boundaries[b + 1] = static_cast<uint8_t>(boundaries[b + 1] + boundaries[b]);
    }
    // Sorting (hash, element) pairs lists every bucket in order, elements ascending within it.
    std::pair<uint32_t, uint8_t> order[256];
    for (uint32_t e = 0; e < num_elements; e++) {
      order[e] = {hashes[uint64_t{e} * num_tables + t], static_cast<uint8_t>(e)};
    }
    // In the same example the sorted pairs are (0,1), (2,0), (2,2), giving the element list
    // [1,0,2]. This matches the boundaries exactly.
    std::sort(order, order + num_elements);
    for (uint32_t i = 0; i < num_elements; i++) {
      elements[i] = order[i].second;
    }
  }
}

// The counters are reset for each query vector. best is the most tables any single element shares
// with that vector. validateLoaded and the constructor keep each element once per table, so best
// never exceeds num_tables.
float SketchTable::getScore(const uint32_t* query_hashes, uint32_t query_count, uint32_t* counters,
                            const float* collision_to_similarity) const {
  const uint64_t stride = uint64_t{range_} + 1;
  const uint8_t* elements_base = storage_.data() + elements_offset_;
  float sum = 0;
  for (uint32_t j = 0; j < query_count; j++) {
    std::fill(counters, counters + num_elements_, 0U);
    const uint32_t* hashes = query_hashes + uint64_t{j} * num_tables_;
    for (uint32_t t = 0; t < num_tables_; t++) {
      const uint8_t* boundaries = storage_.data() + t * stride;
      const uint8_t* elements = elements_base + uint64_t{t} * num_elements_;
      const uint32_t h = hashes[t];
      // Positions boundaries[h] up to boundaries[h + 1] − 1 list the elements in bucket h; an
      // empty bucket gives an empty range.
      for (uint32_t i = boundaries[h]; i < boundaries[h + 1]; i++) {
        counters[elements[i]]++;
      }
    }
    uint32_t best = 0;
    for (uint32_t e = 0; e < num_elements_; e++) {
      best = std::max(best, counters[e]);
    }
    // With no elements best stays 0, so the vector adds collision_to_similarity[0].
    sum += collision_to_similarity[best];
  }
  return sum;
}

void SketchTable::save(cereal::BinaryOutputArchive& archive) const {
  // load reads these same fields in this order.
  archive(range_, num_elements_, num_tables_, elements_offset_, storage_);
}

SketchTable SketchTable::load(cereal::BinaryInputArchive& archive, uint32_t num_tables,
                              uint32_t range, uint8_t max_elements) {
  SketchTable sketch;
  archive(sketch.range_, sketch.num_elements_, sketch.num_tables_, sketch.elements_offset_);
  // The storage goes through loadVector, which checks its size against the archive, before any
  // invariant is tested.
  archive::loadVector(archive, sketch.storage_, "DocSketch", "storage");
  sketch.validateLoaded(num_tables, range, max_elements);
  return sketch;
}

void SketchTable::validateLoaded(uint32_t num_tables, uint32_t range, uint8_t max_elements) const {
  auto fail = [](const std::string& reason) {
    throw std::runtime_error("Unable to load DocSketch: " + reason);
  };
  if (num_tables_ != num_tables || range_ != range) {
    fail(fmt::format("it has {} tables of {} buckets but the hash function has {} of {}.",
                     num_tables_, range_, num_tables, range));
  }
  if (num_elements_ > max_elements) {
    fail(fmt::format("it holds {} elements, more than the maximum of {}.", num_elements_,
                     max_elements));
  }
  // Both offsets must equal what the constructor derives from tables, range and element count, or
  // the boundary and element slices would overlap or run past storage.
  const uint64_t stride = uint64_t{range_} + 1;
  if (elements_offset_ != uint64_t{num_tables_} * stride ||
      storage_.size() != uint64_t{num_tables_} * (stride + num_elements_)) {
    fail("its offsets and storage size do not match its tables, buckets and elements.");
  }
  for (uint32_t t = 0; t < num_tables_; t++) {
    const uint8_t* boundaries = storage_.data() + t * stride;
    // Starting at 0, ending at num_elements and never decreasing keeps every bucket range inside
    // this table's element list.
    if (boundaries[0] != 0 || boundaries[range_] != num_elements_ ||
        !std::is_sorted(boundaries, boundaries + stride)) {
      fail(fmt::format("the bucket boundaries of table {} are inconsistent.", t));
    }
    // Each element must occur once per table, or a count could pass the number of tables.
    std::bitset<256> seen;
    const uint8_t* elements = storage_.data() + elements_offset_ + uint64_t{t} * num_elements_;
    for (uint32_t i = 0; i < num_elements_; i++) {
      // An element number must also be below num_elements, because getScore uses it to index a
      // counters array of that length.
      if (elements[i] >= num_elements_ || seen[elements[i]]) {
        fail(fmt::format("the element list of table {} is not a permutation.", t));
      }
      seen[elements[i]] = true;
    }
  }
}

}  // namespace lumora::search
