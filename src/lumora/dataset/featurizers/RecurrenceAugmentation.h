#pragma once

namespace cereal {
class access;
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace cereal

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumora/dataset/blocks/ThreadSafeVocabulary.h"
#include "lumora/dataset/featurizers/Augmentation.h"
#include "lumora/dataset/views/ColumnIdentifier.h"

namespace lumora::dataset {

/**
 * Turns a row whose sequence column holds delimited elements into one sample per step: the
 * sample of step k gets the elements before k as extra input features and the element at k as
 * its only label. An element at step k is encoded as k × V + uid, where V is the vocabulary's
 * maximum (the number of target classes plus one) and uid 0 is "$EOS$", the end marker appended
 * to sequences shorter than the maximum number of steps L. A model's output is thus L windows of
 * V neurons.
 *
 * The featurizer must give the input vector, as its last segment, a segment of dimension V × L,
 * and the label vector a single segment of that dimension and nothing else.
 *
 * Thread safety: `augment` runs for many rows at once; the only shared state is the vocabulary,
 * which is thread-safe. The readers of predictions only read.
 *
 * Saved (registered as "lumora::dataset::RecurrenceAugmentation", base `Augmentation`): the
 * sequence column, the delimiter (1 byte), L, the input and label vector indexes (u32 each),
 * then the vocabulary's fields. Loading checks L >= 1, a bounded vocabulary whose uid 0 is
 * "$EOS$", and V × L within 32 bits.
 */
class RecurrenceAugmentation final : public Augmentation {
 public:
  /**
   * @param vocab_size the number of target classes; the vocabulary holds one more ("$EOS$")
   * @throws std::invalid_argument when max_recurrence is 0, vocab_size + 1 does not fit in 32
   *         bits, or (vocab_size + 1) × max_recurrence is above 4294967295.
   */
  RecurrenceAugmentation(ColumnIdentifier sequence_column, char delimiter, uint32_t max_recurrence,
                         uint32_t vocab_size, uint32_t input_vector_index,
                         uint32_t label_vector_index);

  static std::shared_ptr<RecurrenceAugmentation> make(ColumnIdentifier sequence_column,
                                                      char delimiter, uint32_t max_recurrence,
                                                      uint32_t vocab_size,
                                                      uint32_t input_vector_index,
                                                      uint32_t label_vector_index);

  /**
   * One sample per step of the row's sequence (at most L). A new element takes the next uid.
   * @throws std::invalid_argument "RecurrenceAugmentation expects to be the exclusive feature in
   *         the label vector." when the label vector already holds a feature, and the
   *         vocabulary's error for a new element once it is full.
   */
  std::vector<std::vector<TarnVector>> augment(
      std::vector<std::shared_ptr<SegmentedFeatureVector>>& segmented_vectors,
      ColumnarInputSample& input_sample) final;

  /// Resolves a named sequence column against the header.
  void updateColumnNumbers(const HeaderColumnMap& column_number_map) final;

  /**
   * The absolute position of the largest activation in window [step × V, step × V + V) of a
   * dense output; the lowest position wins ties, and 0 is returned when nothing beats the
   * lowest float.
   * @throws std::invalid_argument for a sparse output or a window past the output's end.
   */
  uint32_t elementIdAtStep(const TarnVector& output, uint32_t step) const;

  /// The element of `element_id` (its uid is element_id mod V), or "[UNSEEN CLASS]".
  std::string elementName(uint32_t element_id) const;

  /// Whether `element_id` names "$EOS$", the end of a sequence.
  bool isEndOfSequence(uint32_t element_id) const;

  uint32_t maxRecurrence() const { return max_recurrence_; }
  /// V, the width of one step's window.
  uint32_t vocabSize() const { return *vocab_.maxVocabSize(); }
  const ThreadSafeVocabulary& vocabulary() const { return vocab_; }

  void save(cereal::BinaryOutputArchive& archive) const;
  void load(cereal::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  RecurrenceAugmentation();  // for loading: no column, a vocabulary of maximum 0

  ColumnIdentifier sequence_column_;
  char delimiter_ = 0;
  uint32_t max_recurrence_ = 0;
  uint32_t input_vector_index_ = 0;
  uint32_t label_vector_index_ = 0;
  ThreadSafeVocabulary vocab_;
};

}  // namespace lumora::dataset
