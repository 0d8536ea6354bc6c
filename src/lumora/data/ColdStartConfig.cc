/*
 * Checks a cold-start configuration, throwing std::invalid_argument through LUMORA_CHECK_ARG at
 * the first rule broken. Each present length must be positive, then weak_sample_reps must lie in 1
 * through 1000, then the two orderings between lengths must hold.
 */
#include "lumora/data/ColdStartConfig.h"

#include <string>

#include "lumora/module/Check.h"

namespace lumora::data {

namespace {

// An absent length passes; only a present 0 fails.
void checkLength(const std::optional<uint32_t>& length, const char* name) {
  // No blank between the name and "must": callers match the message as it has always read.
  LUMORA_CHECK_ARG(!length || *length > 0, std::string("Invalid length parameter: ") + name +
                                               "must be greater than 0.");
}

}  // namespace

void ColdStartConfig::validate() const {
  checkLength(weak_min_len, "weak_min_len");
  checkLength(weak_max_len, "weak_max_len");
  checkLength(weak_chunk_len, "weak_chunk_len");
  checkLength(weak_sample_num_words, "weak_sample_num_words");
  checkLength(strong_max_len, "strong_max_len");
  checkLength(strong_sample_num_words, "strong_sample_num_words");
  LUMORA_CHECK_ARG(weak_sample_reps > 0,
                   "Invalid parameter: weak_sample_reps must be greater than 0.");
  LUMORA_CHECK_ARG(weak_sample_reps <= 1000,
                   "Invalid parameter: weak_sample_reps should be smaller than 1000");
  // Equal lengths pass, e.g. 3 and 3, while min 5 with max 3 fails; the check applies only when
  // both values are present.
  LUMORA_CHECK_ARG(!weak_min_len || !weak_max_len || *weak_max_len >= *weak_min_len,
                   "Invalid length parameter: weak_min_len must not be greater than weak_max_len.");
  // Strict: 4 sampled words with a strong_max_len of 4 fails.
  LUMORA_CHECK_ARG(!strong_sample_num_words || !strong_max_len ||
                       *strong_sample_num_words < *strong_max_len,
                   "Invalid parameter: strong_sample_num_words must be less than strong_max_len.");
}

}  // namespace lumora::data
