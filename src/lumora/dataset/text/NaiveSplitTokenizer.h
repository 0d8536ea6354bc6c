#pragma once

namespace cereal {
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
 * Splits a text on one delimiter byte and hashes each non-empty piece (`text::split`, then
 * `text::hashToken`): leading, trailing and repeated delimiters give no token. Immutable.
 *
 * Saved (registered as "lumora::dataset::NaiveSplitTokenizer"): delimiter (1 byte).
 */
class NaiveSplitTokenizer final : public TextTokenizer {
 public:
  explicit NaiveSplitTokenizer(char delimiter = ' ');

  static std::shared_ptr<NaiveSplitTokenizer> make(char delimiter = ' ');

  /// @throws std::invalid_argument "Error in RCA." when no piece of `text` hashes to `token`.
  std::string explainFeature(const std::string& text, uint32_t token) const final;

  void tokenizeInto(std::string_view text, std::vector<uint32_t>& ids) const final;

  char delimiter() const { return delimiter_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  char delimiter_;
};

}  // namespace lumora::dataset
