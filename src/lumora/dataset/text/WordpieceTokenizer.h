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
#include <unordered_map>
#include <vector>

#include "lumora/dataset/text/TextTokenizer.h"

namespace lumora::dataset {

/**
 * Numbers the pieces of a text through a fixed vocabulary instead of hashing them: Unicode
 * clean-up and canonical decomposition (which drops accents), blanks around CJK ideographs,
 * splitting on white space and punctuation, optional lower-casing, then a greedy
 * longest-match-first split of every word into vocabulary pieces, continuation pieces carrying
 * the prefix "##". A word that cannot be split, or has more than 200 code points, becomes
 * "[UNK]". Text is handled as Unicode code points (`std::u32string`); files and inputs are UTF-8.
 *
 * The vocabulary file has one piece per line; a piece's id is its line number, reading stops at
 * the first empty line, and "[UNK]" and "[MASK]" are appended when absent.
 *
 * Immutable after construction or loading: any number of threads may tokenize and decode at once.
 *
 * Saved (registered as "lumora::dataset::WordpieceTokenizer"): vocab (u64 entry count, then per
 * entry the piece as UTF-16 — u64 unit count, 2 bytes per unit, surrogate pairs above U+FFFF —
 * and its id as u64, in the map's iteration order), id_to_token (u64 count, then each piece as
 * UTF-16), lower_case (1 byte).
 */
class WordpieceTokenizer final : public TextTokenizer {
 public:
  /**
   * Reads the vocabulary at `vocab_file_path`.
   * @throws std::runtime_error "Unable to open input file '<path>'"; std::invalid_argument
   *         "Unsupported platform for tokenization." for a line that is not valid UTF-8.
   */
  explicit WordpieceTokenizer(const std::string& vocab_file_path, bool lower_case = true);

  static std::shared_ptr<WordpieceTokenizer> make(const std::string& vocab_file_path,
                                                  bool lower_case = true);

  /// `decode({token})`; the text is not used.
  std::string explainFeature(const std::string& text, uint32_t token) const final;

  void tokenizeInto(std::string_view text, std::vector<uint32_t>& ids) const final;

  /**
   * The pieces of `ids` as UTF-8 text: blanks between pieces, continuation pieces joined to the
   * previous one without their "##".
   * @throws std::invalid_argument "Attempting to decode invalid token: <id>." for an id outside
   *         the vocabulary list.
   */
  std::string decode(const std::vector<uint32_t>& ids) const;

  /// The id of the UTF-8 piece `token` (normalised to NFD only), or `unkId()` when absent.
  uint32_t id(const std::string& token) const;

  /// Number of distinct pieces of the vocabulary.
  uint32_t size() const { return static_cast<uint32_t>(vocab_.size()); }
  uint32_t unkId() const;
  uint32_t maskId() const;

  /// Cleaned, decomposed, split (white space, CJK ideographs, punctuation) and, with
  /// `lower_case`, lower-cased words of UTF-8 `text`.
  static std::vector<std::u32string> basicTokenize(std::string_view text, bool lower_case);

  /**
   * The vocabulary pieces of every white-space separated word of `text`, greedy longest match
   * first; a word that cannot be split, or is longer than `max_chars` code points, gives
   * `unknown` once.
   */
  std::vector<std::u32string> wordpiece(const std::u32string& text, const std::u32string& unknown,
                                        size_t max_chars) const;

  /// `wordpiece(word, "[UNK]", 200)` of every word of `basicTokenize(text, lower_case)`.
  std::vector<std::u32string> wordpieceTokenize(std::string_view text) const;

  void save(cereal::BinaryOutputArchive& archive) const;
  /**
   * Reads a saved tokenizer, bounding every count by the bytes left. Raises std::runtime_error
   * for an unpaired surrogate, an id not below the list length, or a vocabulary without "[UNK]"
   * or "[MASK]"; the tokenizer is unchanged then.
   */
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  WordpieceTokenizer() = default;  // for loading

  uint32_t specialId(const std::u32string& piece) const;

  std::unordered_map<std::u32string, uint64_t> vocab_;
  std::vector<std::u32string> id_to_token_;
  bool lower_case_ = true;
};

}  // namespace lumora::dataset
