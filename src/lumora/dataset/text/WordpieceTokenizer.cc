/*
 * Reads a line-per-piece vocabulary into two views that must agree: vocab_ maps each piece to its
 * id and id_to_token_ lists pieces by id, so every id in vocab_ indexes the list and both special
 * pieces are present. UTF-8 text goes through basicTokenize (normalize, clean, split, lower-case),
 * then through wordpiece's greedy match into pieces, which tokenizeInto looks up as ids. decode
 * and explainFeature go from ids back to text. save writes both containers and the case flag with
 * pieces as UTF-16, and load checks counts, surrogates, id ranges and special pieces on local
 * copies before replacing the members.
 */
#include "lumora/dataset/text/WordpieceTokenizer.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/file_utils.h"
#include "lumora/module/text.h"

namespace lumora::dataset {

namespace {

const std::u32string kUnknownPiece = U"[UNK]";
const std::u32string kMaskPiece = U"[MASK]";
const std::u32string kContinuationPrefix = U"##";
// Blanks stripped from each vocabulary line; getline removes only the "\n", so a "\r" from a CRLF
// file would otherwise stay in the piece.
const std::u32string kStripChars = U" \t\n\r\v\f";
// Bounds the quadratic candidate search of one word.
constexpr size_t kMaxCharsPerWord = 200;

// Writes the UTF-16 unit count, not the code point count: a single code point above U+FFFF takes 2
// units, so it writes a count of 2 and 4 bytes.
void savePiece(cereal::BinaryOutputArchive& archive, const std::u32string& piece) {
  // The saved form keeps UTF-16 units; pieces come from valid UTF-8, so none is a lone surrogate.
  std::u16string units = text::wideToUtf16(piece);
  archive(cereal::make_size_tag(static_cast<uint64_t>(units.size())));
  archive(cereal::binary_data(units.data(), units.size() * sizeof(char16_t)));
}

std::u32string loadPiece(cereal::BinaryInputArchive& archive, std::string_view field) {
  uint64_t num_units = 0;
  archive(cereal::make_size_tag(num_units));
  // The count is bounded before it sizes the buffer, so a corrupted count cannot demand an
  // arbitrary 64-bit allocation.
  archive::checkCount(num_units, sizeof(char16_t), "WordpieceTokenizer", field);
  std::u16string units(num_units, u'\0');
  archive(cereal::binary_data(units.data(), num_units * sizeof(char16_t)));
  // Each high surrogate must be followed by a low one, and the pair is skipped as a unit. For
  // example, D83D DE00 passes, a DE00 on its own fails, and a D83D as the last unit fails.
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    const bool is_high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool is_low = unit >= 0xDC00 && unit <= 0xDFFF;
    const bool pairs =
        is_high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
    LUMORA_CHECK_STATE(!is_low && (!is_high || pairs),
                       fmt::format("Unable to load WordpieceTokenizer: a piece of {} holds an "
                                   "unpaired surrogate.",
                                   field));
    if (pairs) {
      ++i;
    }
  }
  // Runs only after the scan, so the conversion sees well-formed UTF-16 only.
  return text::utf16ToWide(units);
}

/**
 * The canonical decomposition of `text`. The decomposition answers an empty text for input that
 * is not UTF-8, which would tokenize as nothing; such input fails in the wide conversion instead,
 * with the conversion's own error.
 */
std::string normalize(std::string_view text) {
  std::string normalized = text::normalizeNfd(text);
  // Empty input decomposes to empty and needs no check. Otherwise utf8ToWide is called only for
  // the exception it raises on bad UTF-8, and its result is discarded.
  if (normalized.empty() && !text.empty()) {
    text::utf8ToWide(text);
  }
  return normalized;
}

}  // namespace

WordpieceTokenizer::WordpieceTokenizer(const std::string& vocab_file_path, bool lower_case)
    : lower_case_(lower_case) {
  // Opening fails with the runtime_error named in the header before any member is touched.
  std::ifstream file = openInputFile(vocab_file_path);
  std::string line;
  // Every line read advances the id, so a piece's id is its zero-based line number even when the
  // piece repeats an earlier line.
  for (uint64_t line_number = 0; std::getline(file, line); ++line_number) {
    std::u32string piece = text::utf8ToWide(line);
    // The emptiness test comes before stripping, so a line of only blanks does not end reading;
    // only a truly empty line does.
    if (piece.empty()) {
      break;
    }
    piece = text::strip(piece, kStripChars);
    // A repeated piece keeps the id of its last line in vocab_, while id_to_token_ holds every
    // line. For example, lines a, b, a give vocab {a:2, b:1} and the list [a, b, a].
    vocab_[piece] = line_number;
    id_to_token_.push_back(std::move(piece));
  }
  // [UNK] is handled before [MASK], so in a 100-line file that lacks both, [UNK] gets id 100 and
  // [MASK] gets 101.
  for (const std::u32string* special : {&kUnknownPiece, &kMaskPiece}) {
    if (!vocab_.contains(*special)) {
      // After every id in use: a repeated line leaves fewer entries than ids, and numbering by
      // the entry count would hand a special piece the id of another piece.
      const uint64_t next_id = id_to_token_.size();
      vocab_[*special] = next_id;
      id_to_token_.push_back(*special);
    }
  }
}

std::shared_ptr<WordpieceTokenizer> WordpieceTokenizer::make(const std::string& vocab_file_path,
                                                             bool lower_case) {
  return std::make_shared<WordpieceTokenizer>(vocab_file_path, lower_case);
}

// Static and independent of any vocabulary; wordpieceTokenize feeds its words to wordpiece.
std::vector<std::u32string> WordpieceTokenizer::basicTokenize(std::string_view text,
                                                              bool lower_case) {
  // Decomposing first lets cleanText drop the combining accents of every letter.
  std::u32string cleaned = text::cleanText(text::utf8ToWide(normalize(text)));
  std::u32string spaced;
  spaced.reserve(cleaned.size());
  for (char32_t c : cleaned) {
    // Padding each ideograph with blanks makes it a word of its own in the white-space split
    // below.
    if (text::isChineseChar(c)) {
      spaced.push_back(U' ');
      spaced.push_back(c);
      spaced.push_back(U' ');
    } else {
      spaced.push_back(c);
    }
  }
  std::vector<std::u32string> words;
  // Lower-casing happens per word before the punctuation split, so the punctuation pieces come
  // from the lower-cased word.
  for (std::u32string& word : text::splitOnWhitespace(spaced)) {
    if (lower_case) {
      word = text::lowerWide(word);
    }
    for (std::u32string& piece : text::splitOnPunctuation(word)) {
      words.push_back(std::move(piece));
    }
  }
  return words;
}

// Greedy longest match. For example, with vocabulary {un, ##aff, ##able}, "unaffable" tries
// "unaffable", "unaffabl", and so on down to "un", then "##affable" down to "##aff", then
// "##able", giving un ##aff ##able.
std::vector<std::u32string> WordpieceTokenizer::wordpiece(const std::u32string& text,
                                                          const std::u32string& unknown,
                                                          size_t max_chars) const {
  std::vector<std::u32string> output;
  // pieces and candidate are declared outside the word loop so their storage is reused across
  // words.
  std::vector<std::u32string> pieces;
  std::u32string candidate;
  for (const std::u32string& word : text::splitOnWhitespace(text)) {
    // Length counts code points, because the text is a u32string.
    if (word.size() > max_chars) {
      output.push_back(unknown);
      continue;
    }
    pieces.clear();
    bool is_bad = false;
    for (size_t start = 0; start < word.size();) {
      size_t end = word.size();
      bool found = false;
      // end stops above start, so the empty candidate is never tried; every match has at least one
      // code point, and start always advances until the word ends.
      for (; end > start; --end) {
        // Only pieces after the first position carry the "##" prefix.
        candidate.assign(start > 0 ? kContinuationPrefix.c_str() : U"");
        candidate.append(word, start, end - start);
        if (vocab_.contains(candidate)) {
          found = true;
          break;
        }
      }
      // One position with no match discards the pieces already found for this word, and the word
      // yields a single unknown.
      if (!found) {
        is_bad = true;
        break;
      }
      // Copied, not moved, because candidate is the buffer reused by the next search.
      pieces.push_back(candidate);
      start = end;
    }
    if (is_bad) {
      output.push_back(unknown);
    } else {
      for (std::u32string& piece : pieces) {
        output.push_back(std::move(piece));
      }
    }
  }
  return output;
}

std::vector<std::u32string> WordpieceTokenizer::wordpieceTokenize(std::string_view text) const {
  std::vector<std::u32string> pieces;
  for (const std::u32string& word : basicTokenize(text, lower_case_)) {
    // Each word here already comes from the white-space split in basicTokenize, so wordpiece
    // treats it as a single word.
    for (std::u32string& piece : wordpiece(word, kUnknownPiece, kMaxCharsPerWord)) {
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

void WordpieceTokenizer::tokenizeInto(std::string_view text, std::vector<uint32_t>& ids) const {
  // Unlike the hashing tokenizers, this allocates the intermediate word and piece strings on every
  // call.
  ids.clear();
  for (const std::u32string& piece : wordpieceTokenize(text)) {
    // Every piece is in the vocabulary: wordpiece only returns pieces it found, or "[UNK]".
    ids.push_back(static_cast<uint32_t>(vocab_.at(piece)));
  }
}

std::string WordpieceTokenizer::decode(const std::vector<uint32_t>& ids) const {
  std::string result;
  for (size_t k = 0; k < ids.size(); ++k) {
    const uint32_t id = ids[k];
    // The bound is the list length, not vocab_.size(); after repeated lines the list can be longer
    // than the map.
    if (id >= id_to_token_.size()) {
      throw std::invalid_argument(fmt::format("Attempting to decode invalid token: {}.", id));
    }
    std::string piece = text::wideToUtf8(id_to_token_[id]);
    // A continuation piece joins the previous text without a blank, and other pieces get a blank
    // only after the first. For example, ids of un, ##aff, ##able decode to "unaffable", while
    // hello, world decode to "hello world".
    if (piece.size() >= 2 && piece.starts_with("##")) {
      result.append(piece, 2);
    } else {
      if (k > 0) {
        result.push_back(' ');
      }
      result.append(piece);
    }
  }
  return result;
}

std::string WordpieceTokenizer::explainFeature(const std::string& text, uint32_t token) const {
  // Out-of-range ids throw from decode, and a continuation piece is explained without its "##".
  return decode({token});
}

uint32_t WordpieceTokenizer::id(const std::string& token) const {
  // No cleaning or lower-casing is applied here. So when lower_case_ is set and the vocabulary
  // holds only "hello", id("Hello") gives unkId() even though tokenizeInto would map that word to
  // "hello".
  auto found = vocab_.find(text::utf8ToWide(normalize(token)));
  return found == vocab_.end() ? unkId() : static_cast<uint32_t>(found->second);
}

uint32_t WordpieceTokenizer::specialId(const std::u32string& piece) const {
  // Construction and loading both guarantee the special pieces.
  return static_cast<uint32_t>(vocab_.at(piece));
}

uint32_t WordpieceTokenizer::unkId() const { return specialId(kUnknownPiece); }

uint32_t WordpieceTokenizer::maskId() const { return specialId(kMaskPiece); }

// Both containers are saved because vocab_ can hold fewer entries than id_to_token_ after repeated
// lines, so neither can be rebuilt from the other.
void WordpieceTokenizer::save(cereal::BinaryOutputArchive& archive) const {
  archive(cereal::make_size_tag(static_cast<uint64_t>(vocab_.size())));
  // Entries are written in the map's iteration order; load rebuilds a map, so it does not depend
  // on that order.
  for (const auto& [piece, id] : vocab_) {
    savePiece(archive, piece);
    archive(id);
  }
  archive(cereal::make_size_tag(static_cast<uint64_t>(id_to_token_.size())));
  for (const std::u32string& piece : id_to_token_) {
    savePiece(archive, piece);
  }
  archive(lower_case_);
}

void WordpieceTokenizer::load(cereal::BinaryInputArchive& archive) {
  uint64_t num_entries = 0;
  archive(cereal::make_size_tag(num_entries));
  // An entry takes at least its unit count and its id.
  archive::checkCount(num_entries, 2 * sizeof(uint64_t), "WordpieceTokenizer", "vocab");
  std::unordered_map<std::u32string, uint64_t> vocab;
  // The reservation is safe to make because the count was just bounded.
  vocab.reserve(num_entries);
  for (uint64_t i = 0; i < num_entries; ++i) {
    std::u32string piece = loadPiece(archive, "vocab");
    uint64_t id = 0;
    archive(id);
    // A piece saved twice keeps the id read last.
    vocab[std::move(piece)] = id;
  }
  uint64_t num_pieces = 0;
  archive(cereal::make_size_tag(num_pieces));
  // Each listed piece takes at least its 8-byte unit count.
  archive::checkCount(num_pieces, sizeof(uint64_t), "WordpieceTokenizer", "id_to_token");
  std::vector<std::u32string> id_to_token;
  id_to_token.reserve(num_pieces);
  for (uint64_t i = 0; i < num_pieces; ++i) {
    id_to_token.push_back(loadPiece(archive, "id_to_token"));
  }
  bool lower_case = archive::loadBool(archive, "WordpieceTokenizer", "lower_case");

  // Makes every vocabulary id a valid index into the loaded list, the same relation the
  // constructor builds.
  for (const auto& [piece, id] : vocab) {
    LUMORA_CHECK_STATE(id < id_to_token.size(),
                       fmt::format("Unable to load WordpieceTokenizer: id {} is not below the {} "
                                   "pieces of the id list.",
                                   id, id_to_token.size()));
  }
  LUMORA_CHECK_STATE(vocab.contains(kUnknownPiece) && vocab.contains(kMaskPiece),
                     "Unable to load WordpieceTokenizer: the vocabulary lacks [UNK] or [MASK].");

  vocab_ = std::move(vocab);
  id_to_token_ = std::move(id_to_token);
  lower_case_ = lower_case;
}

}  // namespace lumora::dataset

// Lets a TextTokenizer pointer save and load this type through cereal's polymorphic support.
CEREAL_REGISTER_TYPE(lumora::dataset::WordpieceTokenizer)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::TextTokenizer,
                                     lumora::dataset::WordpieceTokenizer)
