#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::dataset {

/**
 * Splits a text into 32-bit token ids, the first step of featurizing a text column (the encoder
 * is the second). The splitting tokenizers hash their pieces with `text::hashToken`; the
 * word-piece tokenizer numbers them through its vocabulary. Tokenizers are immutable after
 * construction, shared between blocks through `std::shared_ptr` and safe to use from any number
 * of threads at once.
 *
 * Saving: each concrete tokenizer is registered with cereal under its qualified name with
 * `TextTokenizer` as its base; the base adds no bytes.
 */
class TextTokenizer {
 public:
  /// The token ids of `text`, in text order, duplicates kept.
  virtual std::vector<uint32_t> tokenize(const std::string& text) const;

  /**
   * The piece of `text` whose token id is `token`, for explanations. Recomputes the pieces of
   * the whole text, so it is meant for one row at a time.
   */
  virtual std::string explainFeature(const std::string& text, uint32_t token) const = 0;

  virtual ~TextTokenizer() = default;

  /**
   * The same ids as `tokenize`, written into `ids` (cleared first). For featurization loops:
   * reusing one `ids` per thread keeps the splitting tokenizers allocation-free per row.
   */
  virtual void tokenizeInto(std::string_view text, std::vector<uint32_t>& ids) const = 0;

 protected:
  /**
   * The last of `pieces` whose hash is `token`.
   * @throws std::invalid_argument "Error in RCA." when no piece hashes to it.
   */
  static std::string explainHashedPiece(const std::vector<std::string>& pieces, uint32_t token);
};

}  // namespace lumora::dataset
