/*
 * Turns documents into labelled training phrases. Strong text (the strong columns joined by
 * blanks) is cut into words. Weak text (each weak column followed by ". ") is cut into phrases at
 * punctuation under the config's minimum, maximum and chunk lengths, and those phrases are
 * optionally resampled. Each weak phrase then gets the strong words, or its own sample of them, in
 * front and is joined into a string. `apply` does this per row in parallel with thread-local
 * buffers, drops empty phrases, and places every phrase with its row's label at a seeded shuffled
 * position.
 */
#include "lumora/data/ColdStartTextAugmentation.h"

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <numeric>
#include <random>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "lumora/data/ValueColumn.h"
#include "lumora/data/archive_fields.h"
#include "lumora/data/cast_parsing.h"
#include "lumora/data/column_access.h"
#include "lumora/data/shuffle_utils.h"
#include "lumora/module/parallel.h"

namespace lumora::data {

namespace {

using Phrase = ColdStartTextAugmentation::Phrase;

// True for exactly the printable ASCII bytes that are neither letters, digits nor the blank; bytes
// of 128 and above are never punctuation, so they stay inside words.
bool isPunctuation(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte >= 33 && byte <= 47) || (byte >= 58 && byte <= 64) || (byte >= 91 && byte <= 96) ||
         (byte >= 123 && byte <= 126);
}

using Words = std::span<const std::string_view>;

// The words of `first` and then of `second`, each followed by one blank; "" when both are empty.
std::string joinPhrases(Words first, Words second) {
  // Sums the sizes first so the string allocates once; e.g. {"a","bc"} and {"d"} give "a bc d ", 7
  // bytes, with a trailing blank.
  size_t size = 0;
  for (Words phrase : {first, second}) {
    for (std::string_view word : phrase) {
      size += word.size() + 1;
    }
  }
  std::string joined;
  joined.reserve(size);
  for (Words phrase : {first, second}) {
    for (std::string_view word : phrase) {
      joined.append(word);
      joined.push_back(' ');
    }
  }
  return joined;
}

// The end of the word starting at `start`: the next white space or punctuation byte.
size_t wordEnd(std::string_view text, size_t start) {
  // Returns text.size() when no such byte follows, and returns start itself when text[start]
  // already ends a word.
  size_t end = start;
  while (end < text.size() && !isCSpace(text[end]) && !isPunctuation(text[end])) {
    ++end;
  }
  return end;
}

const std::string& findText(const std::unordered_map<std::string, std::string>& document,
                            const std::string& name, const char* message) {
  // The returned reference points into `document`, so it is valid only while the map is.
  auto found = document.find(name);
  if (found == document.end()) {
    throw std::invalid_argument(message);
  }
  return found->second;
}

/**
 * Phrases as one list of words and where each phrase ends in it. Its buffers keep their capacity
 * when cleared, so that a thread reusing one from row to row allocates nothing once they have
 * grown: allocation churn on worker threads makes the allocator grow and shrink its heaps, which
 * serialises the threads.
 */
struct PhraseList {
  // Views into the text being cut; they do not own the bytes.
  std::vector<std::string_view> words;
  // ends[i] is one past the last word of phrase i; e.g. after add({a, b}) and add({c}), words is a
  // b c and ends is 2 3, so phrase(1) spans [2, 3).
  std::vector<size_t> ends;

  void clear() {
    words.clear();
    ends.clear();
  }
  size_t size() const { return ends.size(); }
  // i must be below size(); no bound is checked.
  Words phrase(size_t i) const {
    size_t begin = i == 0 ? 0 : ends[i - 1];
    return Words(words.data() + begin, ends[i] - begin);
  }
  // An empty phrase still adds an end, equal to the one before, and counts as a phrase.
  void add(Words phrase) {
    words.insert(words.end(), phrase.begin(), phrase.end());
    ends.push_back(words.size());
  }

  static PhraseList from(const std::vector<Phrase>& phrases) {
    PhraseList list;
    for (const Phrase& phrase : phrases) {
      list.add(phrase);
    }
    return list;
  }
  // Each Phrase copies the views, not the text, so it still depends on the text that was cut.
  std::vector<Phrase> toPhrases() const {
    std::vector<Phrase> phrases;
    phrases.reserve(size());
    for (size_t i = 0; i < size(); i++) {
      Words words_of_phrase = phrase(i);
      phrases.emplace_back(words_of_phrase.begin(), words_of_phrase.end());
    }
    return phrases;
  }
};

/// Per-thread buffers of `augmentStrongWeak`.
struct Scratch {
  // Kept per thread across calls. Each use clears what it fills; the views left inside point into
  // the previous call's text and must not be read before being refilled.
  Phrase strong;
  Phrase current;
  Phrase chunk;
  PhraseList weak;
  PhraseList sampled;
  PhraseList single;
  PhraseList strong_parts;
  std::vector<uint32_t> positions;
  std::vector<uint32_t> chosen;
};

// Example: "Red-hat, big!" gives Red, hat, big; with strong_max_len 2 it keeps Red, hat.
void cutStrongWords(std::string_view text, const ColdStartConfig& config, Phrase& words) {
  // Punctuation turned into blanks and then split at white space is the same as cutting words
  // at both.
  words.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (isCSpace(text[i]) || isPunctuation(text[i])) {
      ++i;
      continue;
    }
    size_t end = wordEnd(text, i);
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  // Truncation keeps the first words in text order.
  if (config.strong_max_len && words.size() > *config.strong_max_len) {
    words.resize(*config.strong_max_len);
  }
}

// The weak phrases before sampling; `current` and `chunk` are scratch.
void cutWeakPhrases(std::string_view text, const ColdStartConfig& config, PhraseList& phrases,
                    Phrase& current, Phrase& chunk) {
  phrases.clear();
  current.clear();
  chunk.clear();
  // Pieces are the texts between punctuation; one without words is skipped, so only pieces
  // that held a word end the current phrase.
  bool piece_has_words = false;
  // Runs at every punctuation byte and once more at the end of the text.
  auto endPiece = [&]() {
    if (!piece_has_words) {
      return;
    }
    piece_has_words = false;
    // With weak_min_len 3, "a b. c d e. f" gives {a b c d e} and then {f}: the two-word piece
    // joins the next one, and the short tail is still added after the loop.
    if (config.weak_min_len && current.size() < *config.weak_min_len) {
      return;  // a short phrase runs on into the next piece
    }
    phrases.add(current);
    current.clear();
  };

  size_t i = 0;
  while (i < text.size()) {
    if (isPunctuation(text[i])) {
      endPiece();
      ++i;
      continue;
    }
    if (isCSpace(text[i])) {
      ++i;
      continue;
    }
    size_t end = wordEnd(text, i);
    std::string_view word = text.substr(i, end - i);
    i = end;
    piece_has_words = true;

    current.push_back(word);
    // The cut is by count, whatever the pieces, and current is cleared on reaching the limit so it
    // never exceeds it. With weak_max_len 2, "a b c." gives {a b} and {c}.
    if (config.weak_max_len && current.size() == *config.weak_max_len) {
      phrases.add(current);
      current.clear();
    }
    // Chunks ignore punctuation and phrase cuts and run over the whole text. Each is added among
    // the phrases at the point it fills, so a chunk may come before a phrase that started earlier.
    if (config.weak_chunk_len) {
      chunk.push_back(word);
      if (chunk.size() == *config.weak_chunk_len) {
        phrases.add(chunk);
        chunk.clear();
      }
    }
  }
  endPiece();
  // Adds what endPiece left behind for being too short, and then any unfilled last chunk.
  if (!current.empty()) {
    phrases.add(current);
  }
  if (!chunk.empty()) {
    phrases.add(chunk);
  }
}

// `samplePhrases` over phrase lists; `positions` and `chosen` are scratch.
void samplePhraseList(const PhraseList& phrases, uint32_t num_words, uint32_t reps, uint32_t seed,
                      PhraseList& sampled, std::vector<uint32_t>& positions,
                      std::vector<uint32_t>& chosen) {
  // Weak reps are already validated by the config, and strong sampling passes the weak phrase
  // count, which is at least 1 there, so this mainly guards direct `samplePhrases` calls.
  if (reps == 0) {
    throw std::invalid_argument("Invalid number of sampling repetitions: must be greater than 0.");
  }
  sampled.clear();
  // Seeded anew on every call from seed, not per row, and advanced across all phrases of the list.
  std::mt19937 generator(seed);
  for (size_t p = 0; p < phrases.size(); p++) {
    Words phrase = phrases.phrase(p);
    // A phrase of at most num_words words is kept once, not reps times, and a longer one yields
    // reps samples; e.g. 5 words, num_words 2 and reps 3 give three 2-word phrases, each in phrase
    // order.
    if (phrase.size() <= num_words) {
      sampled.add(phrase);
      continue;
    }
    // Reset to the identity for each long phrase.
    positions.resize(phrase.size());
    std::iota(positions.begin(), positions.end(), 0U);
    for (uint32_t rep = 0; rep < reps; rep++) {
      // Each repetition shuffles the list as the previous one left it; a sorted copy of its
      // first num_words positions makes the sample, in phrase order.
      seededShuffle(positions, generator);
      // The branch above ensures num_words < phrase.size(), so the range stays inside positions.
      chosen.assign(positions.begin(), positions.begin() + num_words);
      std::sort(chosen.begin(), chosen.end());
      for (uint32_t position : chosen) {
        sampled.words.push_back(phrase[position]);
      }
      sampled.ends.push_back(sampled.words.size());
    }
  }
}

}  // namespace

ColdStartTextAugmentation::ColdStartTextAugmentation(std::vector<std::string> strong_column_names,
                                                     std::vector<std::string> weak_column_names,
                                                     std::string label_column_name,
                                                     std::string output_column_name,
                                                     const ColdStartConfig& config, uint32_t seed)
    : strong_column_names_(std::move(strong_column_names)),
      weak_column_names_(std::move(weak_column_names)),
      label_column_name_(std::move(label_column_name)),
      output_column_name_(std::move(output_column_name)),
      config_(config),
      seed_(seed) {
  // An invalid config makes construction throw std::invalid_argument.
  config_.validate();
}

ColumnMap ColdStartTextAugmentation::apply(ColumnMap columns, State& state) const {
  (void)state;
  // The label column's row count sets the number of rows; every strong and weak column is read at
  // the same indices and must have at least as many rows.
  auto labels = columns.getValueColumn<std::string>(label_column_name_);
  // Keeps each column alive while a ValueReader refers to it.
  std::vector<std::shared_ptr<ValueColumnBase<std::string>>> held;
  std::vector<ValueReader<std::string>> strong;
  std::vector<ValueReader<std::string>> weak;
  held.reserve(strong_column_names_.size() + weak_column_names_.size());
  strong.reserve(strong_column_names_.size());
  weak.reserve(weak_column_names_.size());
  for (const std::string& name : strong_column_names_) {
    held.push_back(columns.getValueColumn<std::string>(name));
    strong.emplace_back(*held.back());
  }
  for (const std::string& name : weak_column_names_) {
    held.push_back(columns.getValueColumn<std::string>(name));
    weak.emplace_back(*held.back());
  }

  // Each row writes its own slot and phrases are numbered in row order, so the output does not
  // depend on how the rows were spread over threads.
  const int64_t num_rows = static_cast<int64_t>(labels->numRows());
  std::vector<std::vector<std::string>> row_phrases(num_rows);
  // Entry row + 1 first counts the row's non-empty phrases, then becomes a running sum.
  std::vector<uint64_t> first_phrase(num_rows + 1, 0);
  parallelFor(0, num_rows, [&](int64_t row) {
    // Reused per thread; the returned phrases are owned strings, so overwriting these buffers on
    // the next row leaves them intact.
    thread_local std::string strong_text;
    thread_local std::string weak_text;
    strong_text.clear();
    weak_text.clear();
    for (const ValueReader<std::string>& column : strong) {
      strong_text.append(column[row]);
      strong_text.push_back(' ');
    }
    for (const ValueReader<std::string>& column : weak) {
      weak_text.append(column[row]);
      // ". " makes the end of each weak column end a piece, as punctuation does.
      weak_text.append(". ");
    }
    row_phrases[row] = augmentStrongWeak(strong_text, weak_text);
    // An empty phrase comes only from joining no words, e.g. a row with no strong words and no
    // weak phrases.
    first_phrase[row + 1] = static_cast<uint64_t>(
        std::count_if(row_phrases[row].begin(), row_phrases[row].end(),
                      [](const std::string& phrase) { return !phrase.empty(); }));
  });

  // Phrase k (counting the non-empty phrases in row order) goes to position destination[k] of
  // the output: the inverse of the seeded permutation, so that output i holds phrase
  // permutation[i] and each label travels with its phrase.
  for (int64_t row = 0; row < num_rows; row++) {
    // Example: counts 2, 0, 3 give first_phrase 0, 2, 2, 5, so row 2 owns phrases 2 to 4.
    first_phrase[row + 1] += first_phrase[row];
  }
  const uint64_t num_phrases = first_phrase[num_rows];
  std::vector<uint64_t> permutation = shuffledPermutation(num_phrases, seed_);
  std::vector<uint64_t> destination(num_phrases);
  parallelFor(0, static_cast<int64_t>(num_phrases),
              [&](int64_t i) { destination[permutation[i]] = static_cast<uint64_t>(i); });
  // Freed early; only destination is needed from here on.
  permutation = {};

  const ValueReader<std::string> label_values(*labels);
  std::vector<std::string> phrases(num_phrases);
  std::vector<std::string> phrase_labels(num_phrases);
  // Rows write disjoint positions, so this pass needs no locking; each phrase gets a copy of its
  // row's label.
  parallelFor(0, num_rows, [&](int64_t row) {
    uint64_t k = first_phrase[row];
    for (std::string& phrase : row_phrases[row]) {
      if (!phrase.empty()) {
        const uint64_t position = destination[k++];
        phrases[position] = std::move(phrase);
        phrase_labels[position] = label_values[row];
      }
    }
    // Freed here, on the threads that allocated them.
    row_phrases[row] = {};
  });

  // Only these two columns are returned; every other input column is dropped.
  std::unordered_map<std::string, ColumnPtr> output;
  output[label_column_name_] = ValueColumn<std::string>::make(std::move(phrase_labels));
  output[output_column_name_] = ValueColumn<std::string>::make(std::move(phrases));
  return ColumnMap(std::move(output));
}

// Builds the texts as `apply` does, but returns empty phrases as they are, in order and without
// shuffling.
std::vector<std::string> ColdStartTextAugmentation::augmentDocument(
    const std::unordered_map<std::string, std::string>& document) const {
  std::string strong_text;
  for (const std::string& name : strong_column_names_) {
    strong_text.append(
        findText(document, name, "Strong column not found in the provided document."));
    strong_text.push_back(' ');
  }
  std::string weak_text;
  for (const std::string& name : weak_column_names_) {
    weak_text.append(findText(document, name, "Weak column not found in the provided document."));
    weak_text.append(". ");
  }
  return augmentStrongWeak(strong_text, weak_text);
}

// Returns at least one string: the joined strong words alone when there are no weak phrases,
// otherwise one string per weak phrase.
std::vector<std::string> ColdStartTextAugmentation::augmentStrongWeak(
    std::string_view strong_text, std::string_view weak_text) const {
  // weakPhrases and prependStrongWords over per-thread buffers, joined straight into strings.
  thread_local Scratch scratch;
  cutStrongWords(strong_text, config_, scratch.strong);
  cutWeakPhrases(weak_text, config_, scratch.weak, scratch.current, scratch.chunk);
  const PhraseList* weak = &scratch.weak;
  // After sampling, weak points at sampled, and the cut phrases in scratch.weak stay as they were.
  if (config_.weak_sample_num_words) {
    samplePhraseList(scratch.weak, *config_.weak_sample_num_words, config_.weak_sample_reps,
                     seed_, scratch.sampled, scratch.positions, scratch.chosen);
    weak = &scratch.sampled;
  }
  const Words strong = scratch.strong;
  if (weak->size() == 0) {
    return {joinPhrases(strong, {})};
  }
  const PhraseList* strong_parts = nullptr;
  if (config_.strong_sample_num_words) {
    scratch.single.clear();
    scratch.single.add(strong);
    // Reps equals the weak phrase count, so each weak phrase gets its own strong sample.
    samplePhraseList(scratch.single, *config_.strong_sample_num_words,
                     static_cast<uint32_t>(weak->size()), seed_, scratch.strong_parts,
                     scratch.positions, scratch.chosen);
    strong_parts = &scratch.strong_parts;
  }
  std::vector<std::string> joined;
  joined.reserve(weak->size());
  for (size_t i = 0; i < weak->size(); i++) {
    // When strong has no more words than strong_sample_num_words it is kept once, so strong_parts
    // holds one entry and later phrases fall back to the full strong words, which are the same.
    Words part = strong_parts != nullptr && i < strong_parts->size() ? strong_parts->phrase(i)
                                                                     : strong;
    joined.push_back(joinPhrases(part, weak->phrase(i)));
  }
  return joined;
}

// These helpers use fresh buffers instead of the thread-local scratch and give the same phrases as
// the path through `augmentStrongWeak`.
Phrase ColdStartTextAugmentation::strongWords(std::string_view text) const {
  Phrase words;
  cutStrongWords(text, config_, words);
  return words;
}

std::vector<Phrase> ColdStartTextAugmentation::weakPhrases(std::string_view text) const {
  PhraseList phrases;
  Phrase current;
  Phrase chunk;
  cutWeakPhrases(text, config_, phrases, current, chunk);
  if (config_.weak_sample_num_words) {
    PhraseList sampled;
    std::vector<uint32_t> positions;
    std::vector<uint32_t> chosen;
    samplePhraseList(phrases, *config_.weak_sample_num_words, config_.weak_sample_reps, seed_,
                     sampled, positions, chosen);
    return sampled.toPhrases();
  }
  return phrases.toPhrases();
}

std::vector<Phrase> ColdStartTextAugmentation::samplePhrases(const std::vector<Phrase>& phrases,
                                                             uint32_t num_words,
                                                             uint32_t reps) const {
  PhraseList sampled;
  std::vector<uint32_t> positions;
  std::vector<uint32_t> chosen;
  samplePhraseList(PhraseList::from(phrases), num_words, reps, seed_, sampled, positions, chosen);
  return sampled.toPhrases();
}

// Mirrors `augmentStrongWeak` on Phrase lists: with no weak phrases the result is the strong words
// alone.
std::vector<Phrase> ColdStartTextAugmentation::prependStrongWords(
    const std::vector<Phrase>& phrases, const Phrase& strong) const {
  if (phrases.empty()) {
    return {strong};
  }
  std::vector<Phrase> strong_parts = {strong};
  if (config_.strong_sample_num_words) {
    strong_parts = samplePhrases(strong_parts, *config_.strong_sample_num_words,
                                 static_cast<uint32_t>(phrases.size()));
  }
  std::vector<Phrase> result;
  result.reserve(phrases.size());
  for (size_t i = 0; i < phrases.size(); i++) {
    // E.g. strong {a b}, phrases {{x}, {y z}} and no strong sampling give {a b x} and {a b y z}.
    const Phrase& part = i < strong_parts.size() ? strong_parts[i] : strong;
    Phrase& combined = result.emplace_back();
    combined.reserve(part.size() + phrases[i].size());
    combined.insert(combined.end(), part.begin(), part.end());
    combined.insert(combined.end(), phrases[i].begin(), phrases[i].end());
  }
  return result;
}

// `load` reads these fields in exactly this order.
void ColdStartTextAugmentation::save(cereal::BinaryOutputArchive& archive) const {
  archive(strong_column_names_, weak_column_names_, label_column_name_, output_column_name_);
  saveOptional(archive, config_.weak_min_len);
  saveOptional(archive, config_.weak_max_len);
  saveOptional(archive, config_.weak_chunk_len);
  saveOptional(archive, config_.weak_sample_num_words);
  archive(config_.weak_sample_reps);
  saveOptional(archive, config_.strong_max_len);
  saveOptional(archive, config_.strong_sample_num_words);
  archive(seed_);
}

// All fields are read into locals and validated before any member changes, so a bad archive leaves
// the object as it was.
void ColdStartTextAugmentation::load(cereal::BinaryInputArchive& archive) {
  constexpr const char* kClass = "ColdStartTextAugmentation";
  std::vector<std::string> strong_column_names;
  std::vector<std::string> weak_column_names;
  std::string label_column_name;
  std::string output_column_name;
  loadStringList(archive, strong_column_names, kClass, "strong_column_names");
  loadStringList(archive, weak_column_names, kClass, "weak_column_names");
  archive::loadString(archive, label_column_name, kClass, "label_column_name");
  archive::loadString(archive, output_column_name, kClass, "output_column_name");
  ColdStartConfig config;
  config.weak_min_len = loadOptional<uint32_t>(archive, kClass, "weak_min_len");
  config.weak_max_len = loadOptional<uint32_t>(archive, kClass, "weak_max_len");
  config.weak_chunk_len = loadOptional<uint32_t>(archive, kClass, "weak_chunk_len");
  config.weak_sample_num_words = loadOptional<uint32_t>(archive, kClass, "weak_sample_num_words");
  archive(config.weak_sample_reps);
  config.strong_max_len = loadOptional<uint32_t>(archive, kClass, "strong_max_len");
  config.strong_sample_num_words =
      loadOptional<uint32_t>(archive, kClass, "strong_sample_num_words");
  uint32_t seed = 0;
  archive(seed);
  // Rejects a stored config that the constructor would refuse.
  config.validate();

  strong_column_names_ = std::move(strong_column_names);
  weak_column_names_ = std::move(weak_column_names);
  label_column_name_ = std::move(label_column_name);
  output_column_name_ = std::move(output_column_name);
  config_ = config;
  seed_ = seed;
}

}  // namespace lumora::data

CEREAL_REGISTER_TYPE_WITH_NAME(lumora::data::ColdStartTextAugmentation,
                               "lumora::data::ColdStartTextAugmentation")
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::data::Transformation,
                                     lumora::data::ColdStartTextAugmentation)
