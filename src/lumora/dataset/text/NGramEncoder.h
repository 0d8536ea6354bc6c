#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <vector>

#include "lumora/dataset/text/TextEncoder.h"

namespace lumora::dataset {

/**
 * The tokens themselves followed by one id per window of exactly n consecutive tokens
 * (`text::ngrams`): n = 1 gives unigrams, n = 3 unigrams and trigrams (not bigrams). With n ≤ 1
 * or fewer than n tokens only the tokens are returned. Immutable.
 *
 * Saved (registered as "lumora::dataset::NGramEncoder"): n (u32).
 */
class NGramEncoder final : public TextEncoder {
 public:
  explicit NGramEncoder(uint32_t n);

  static std::shared_ptr<NGramEncoder> make(uint32_t n);

  /**
   * The first token t, in order, with t mod dim == index.
   * @throws std::invalid_argument "Explanations are not supported for this type of encoding."
   *         when n ≠ 1, and "Error in RCA" when no token folds onto `index`.
   */
  uint32_t explainFeature(const std::vector<uint32_t>& tokens, uint32_t index,
                          uint32_t dim) const final;

  void encodeInto(const std::vector<uint32_t>& tokens, std::vector<uint32_t>& ids) const final;

  uint32_t n() const { return n_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  NGramEncoder() = default;  // for loading

  uint32_t n_ = 1;
};

}  // namespace lumora::dataset
