#pragma once

#include <cstdint>
#include <optional>

namespace lumora::data {

/**
 * How `ColdStartTextAugmentation` cuts documents into phrases. Lengths count words; an absent
 * length switches its rule off.
 */
struct ColdStartConfig {
  /// A weak phrase shorter than this at the end of a piece runs on into the next piece.
  std::optional<uint32_t> weak_min_len;
  std::optional<uint32_t> weak_max_len;    ///< a weak phrase is cut when it reaches this length
  std::optional<uint32_t> weak_chunk_len;  ///< extra phrases of this many consecutive words
  std::optional<uint32_t> weak_sample_num_words;  ///< longer weak phrases are resampled to this
  uint32_t weak_sample_reps = 1;                  ///< samples drawn per resampled weak phrase
  std::optional<uint32_t> strong_max_len;         ///< strong words kept, from the front
  std::optional<uint32_t> strong_sample_num_words;  ///< strong words sampled per phrase

  /**
   * @throws std::invalid_argument "Invalid length parameter: <name>must be greater than 0." for
   *         a present length of 0, and the messages for weak_sample_reps outside [1, 1000],
   *         weak_max_len < weak_min_len and strong_sample_num_words >= strong_max_len
   */
  void validate() const;
};

}  // namespace lumora::data
