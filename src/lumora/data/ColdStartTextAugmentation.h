#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumora/data/ColdStartConfig.h"
#include "lumora/data/Transformation.h"

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

namespace lumora::data {

/**
 * Turns documents into labelled training phrases for cold-start training. Each row is one
 * document: strong text columns, whose words start every phrase of the document, weak text
 * columns, cut into phrases, and a label column. `apply` returns two string columns, the label
 * and the phrases (each word followed by one blank), shuffled together with `seed`; the result
 * does not depend on the number of threads.
 *
 * A word is a run of bytes other than white space (" \t\n\v\f\r"); punctuation is ASCII 33-47,
 * 58-64, 91-96 and 123-126. Saved under "lumora::data::ColdStartTextAugmentation" as the column
 * names, the configuration fields in declaration order and the seed.
 */
class ColdStartTextAugmentation final : public Transformation {
 public:
  /// Words of one phrase, as views into the text they were cut from.
  using Phrase = std::vector<std::string_view>;

  /// @throws std::invalid_argument when `config.validate` refuses the configuration
  ColdStartTextAugmentation(std::vector<std::string> strong_column_names,
                            std::vector<std::string> weak_column_names,
                            std::string label_column_name, std::string output_column_name,
                            const ColdStartConfig& config, uint32_t seed);

  ColumnMap apply(ColumnMap columns, State& state) const final;

  /**
   * The phrases of one document given as column name → text, empty phrases included.
   * @throws std::invalid_argument "Strong column not found in the provided document." or "Weak
   *         column not found in the provided document."
   */
  std::vector<std::string> augmentDocument(
      const std::unordered_map<std::string, std::string>& document) const;

  /// Strong words in front of every weak phrase, each phrase as words followed by one blank.
  std::vector<std::string> augmentStrongWeak(std::string_view strong_text,
                                             std::string_view weak_text) const;

  /// Words of `text` with punctuation as separators, at most strong_max_len of them.
  Phrase strongWords(std::string_view text) const;

  /// The weak phrases of `text` (pieces between punctuation, cut and chunked by the config).
  std::vector<Phrase> weakPhrases(std::string_view text) const;

  /**
   * Phrases longer than `num_words` replaced by `reps` samples of `num_words` words each, in
   * their order in the phrase; others copied once. The generator restarts from `seed` on every
   * call.
   * @throws std::invalid_argument "Invalid number of sampling repetitions: must be greater than
   *         0." when `reps` is 0
   */
  std::vector<Phrase> samplePhrases(const std::vector<Phrase>& phrases, uint32_t num_words,
                                    uint32_t reps) const;

  /// Each phrase preceded by the strong words (or its own sample of them).
  std::vector<Phrase> prependStrongWords(const std::vector<Phrase>& phrases,
                                         const Phrase& strong) const;

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  ColdStartTextAugmentation() = default;  // for loading
  friend class cereal::access;

  std::vector<std::string> strong_column_names_;
  std::vector<std::string> weak_column_names_;
  std::string label_column_name_;
  std::string output_column_name_;
  ColdStartConfig config_;
  uint32_t seed_ = 0;
};

}  // namespace lumora::data
