#pragma once

#include <cstdint>
#include <vector>

namespace lumora::dataset {

/**
 * Turns the token ids of a text into feature ids, adding context features (n-grams, pairs of
 * tokens); the second step of featurizing a text column. The ids are not yet reduced to any
 * dimension. Encoders are immutable after construction, shared between blocks through
 * `std::shared_ptr` and safe to use from any number of threads at once.
 *
 * Saving: each concrete encoder is registered with cereal under its qualified name with
 * `TextEncoder` as its base; the base adds no bytes.
 */
class TextEncoder {
 public:
  /// The feature ids of `tokens`.
  virtual std::vector<uint32_t> encode(const std::vector<uint32_t>& tokens) const;

  /**
   * The token id behind feature `index` of a segment of dimension `dim` built from `tokens`.
   * Encoders whose features mix several tokens cannot answer and throw std::invalid_argument.
   */
  virtual uint32_t explainFeature(const std::vector<uint32_t>& tokens, uint32_t index,
                                  uint32_t dim) const = 0;

  virtual ~TextEncoder() = default;

  /**
   * The same ids as `encode`, written into `ids` (cleared first; must not be `tokens`). For
   * featurization loops: reusing one `ids` per thread avoids allocating per row.
   */
  virtual void encodeInto(const std::vector<uint32_t>& tokens,
                          std::vector<uint32_t>& ids) const = 0;
};

}  // namespace lumora::dataset
