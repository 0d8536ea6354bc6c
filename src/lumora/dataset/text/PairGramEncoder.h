#pragma once

namespace cereal {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <vector>

#include "lumora/dataset/text/TextEncoder.h"

namespace lumora::dataset {

/**
 * One id per unordered pair of tokens, each token paired with itself included
 * (`text::pairgrams`): m tokens give m × (m + 1) / 2 ids, so a text's cost grows with the square
 * of its length. Immutable.
 *
 * Saved (registered as "lumora::dataset::PairGramEncoder"): no fields.
 */
class PairGramEncoder final : public TextEncoder {
 public:
  PairGramEncoder() = default;

  static std::shared_ptr<PairGramEncoder> make();

  /// @throws std::invalid_argument "Explanations are not supported for this type of encoding. "
  uint32_t explainFeature(const std::vector<uint32_t>& tokens, uint32_t index,
                          uint32_t dim) const final;

  void encodeInto(const std::vector<uint32_t>& tokens, std::vector<uint32_t>& ids) const final;

  void save(cereal::BinaryOutputArchive& archive) const {}
  void load(cereal::BinaryInputArchive& archive) {}
};

}  // namespace lumora::dataset
