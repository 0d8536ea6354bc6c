#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/dataset/text/TextTokenizer.h"

namespace lumora::dataset {

/**
 * Hashes every run of k consecutive bytes of a text (`text::charKGrams`): length − k + 1 tokens,
 * the whole text as one token when it is shorter than k, none for an empty text. Immutable.
 *
 * Saved (registered as "lumora::dataset::CharKGramTokenizer"): k (u32).
 */
class CharKGramTokenizer final : public TextTokenizer {
 public:
  /// @throws std::invalid_argument when `k` is 0.
  explicit CharKGramTokenizer(uint32_t k);

  static std::shared_ptr<CharKGramTokenizer> make(uint32_t k);

  /// @throws std::invalid_argument "Error in RCA." when no k-gram of `text` hashes to `token`.
  std::string explainFeature(const std::string& text, uint32_t token) const final;

  void tokenizeInto(std::string_view text, std::vector<uint32_t>& ids) const final;

  uint32_t k() const { return k_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  /// @throws std::runtime_error when the saved k is 0.
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  CharKGramTokenizer() = default;  // for loading

  uint32_t k_ = 1;
};

}  // namespace lumora::dataset
