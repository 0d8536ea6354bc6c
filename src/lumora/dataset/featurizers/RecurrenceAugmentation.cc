/*
 * Expands one row into next-element prediction samples. `augment` splits the sequence column,
 * appends the end marker when there is room, and cuts the list to `max_recurrence`. It then maps
 * each element to the id step × window + uid, where window is `vocabSize()`. The input vector
 * grows by one element per sample, the label vector receives one id per sample, and the other
 * vectors are repeated. `elementIdAtStep`, `elementName` and `isEndOfSequence` read predictions
 * back through the same layout. `augment` changes no member except through `vocab_.getUid`.
 */
#include "lumora/dataset/featurizers/RecurrenceAugmentation.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/polymorphic.hpp>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "lumora/dataset/vectors/SegmentedFeatureVector.h"
#include "lumora/dataset/views/ColumnarInputSample.h"
#include "lumora/module/Check.h"
#include "lumora/module/text.h"

namespace lumora::dataset {

namespace {

// The constructor registers this marker first, and `load` checks that it holds uid 0.
constexpr std::string_view kEndOfSequence = "$EOS$";
constexpr uint64_t kMaxElementIds = std::numeric_limits<uint32_t>::max();

/// V, the vocabulary's maximum, after checking that every element id of L steps fits in u32.
/// Checked before the vocabulary exists, since it reserves room for V strings up front.
uint32_t checkedWindow(uint32_t vocab_size, uint32_t max_recurrence) {
  // The extra 1 in the window is room for the end marker. For example, vocab_size 999 and
  // max_recurrence 10 give a window of 1000 and ids up to 10 × 1000 = 10000, which fits. A
  // vocab_size of 4294967295 is refused so that the + 1 cannot wrap in u32.
  LUMORA_CHECK_ARG(max_recurrence >= 1,
                   "RecurrenceAugmentation needs a max_recurrence of at least 1.");
  LUMORA_CHECK_ARG(vocab_size < std::numeric_limits<uint32_t>::max(),
                   "RecurrenceAugmentation needs a vocabulary size below 4294967295.");
  uint64_t window = static_cast<uint64_t>(vocab_size) + 1;
  LUMORA_CHECK_ARG(window * max_recurrence <= kMaxElementIds,
                   fmt::format("RecurrenceAugmentation cannot encode {} steps of {} elements in "
                               "32-bit element ids.",
                               max_recurrence, window));
  return static_cast<uint32_t>(window);
}

}  // namespace

RecurrenceAugmentation::RecurrenceAugmentation(ColumnIdentifier sequence_column, char delimiter,
                                               uint32_t max_recurrence, uint32_t vocab_size,
                                               uint32_t input_vector_index,
                                               uint32_t label_vector_index)
    : sequence_column_(std::move(sequence_column)),
      delimiter_(delimiter),
      max_recurrence_(max_recurrence),
      input_vector_index_(input_vector_index),
      label_vector_index_(label_vector_index),
      vocab_(checkedWindow(vocab_size, max_recurrence)) {
  // Requesting the marker's uid on the fresh vocabulary makes it uid 0.
  vocab_.getUid(kEndOfSequence);
}

// Used only for loading; `load` replaces the fields and the size-0 vocabulary.
RecurrenceAugmentation::RecurrenceAugmentation() : vocab_(0) {}

std::shared_ptr<RecurrenceAugmentation> RecurrenceAugmentation::make(
    ColumnIdentifier sequence_column, char delimiter, uint32_t max_recurrence, uint32_t vocab_size,
    uint32_t input_vector_index, uint32_t label_vector_index) {
  return std::make_shared<RecurrenceAugmentation>(std::move(sequence_column), delimiter,
                                                  max_recurrence, vocab_size, input_vector_index,
                                                  label_vector_index);
}

std::vector<std::vector<TarnVector>> RecurrenceAugmentation::augment(
    std::vector<std::shared_ptr<SegmentedFeatureVector>>& segmented_vectors,
    ColumnarInputSample& input_sample) {
  std::vector<std::string> elements =
      text::split(input_sample.column(sequence_column_), delimiter_);
  // With max_recurrence 3, "a,b" becomes a, b, $EOS$. "a,b,c" gets no marker and stays at 3
  // elements. "a,b,c,d" is cut to a, b, c, so a sequence at or over the limit carries no end
  // marker.
  if (elements.size() < max_recurrence_) {
    elements.emplace_back(kEndOfSequence);
  }
  if (elements.size() > max_recurrence_) {
    elements.resize(max_recurrence_);
  }

  const uint32_t window = vocabSize();
  std::vector<uint32_t> element_ids(elements.size());
  for (uint32_t step = 0; step < elements.size(); step++) {
    // The step offset puts each step's ids in its own range [step × window, (step + 1) × window).
    // With a window of 1000, uid 5 at step 2 becomes 2005. The constructor and `load` checks keep
    // the largest id within u32.
    element_ids[step] = step * window + vocab_.getUid(elements[step]);
  }
  const size_t num_samples = element_ids.size();

  std::vector<std::vector<TarnVector>> samples(segmented_vectors.size());
  for (size_t i = 0; i < segmented_vectors.size(); i++) {
    SegmentedFeatureVector& vector = *segmented_vectors[i];
    std::vector<TarnVector>& entry = samples[i];
    entry.reserve(num_samples);
    // Sample 0 gets the vector as built, and sample k also holds elements 0 to k − 1. The last
    // element is never added because no sample follows it. For a, b, $EOS$ the inputs are {}, {a},
    // {a, b} and the labels are a, b, $EOS$.
    if (i == input_vector_index_) {
      // Sample k sees the elements before step k; they land in the vector's last segment.
      entry.push_back(vector.toTarnVector());
      for (size_t k = 0; k + 1 < num_samples; k++) {
        vector.addSparseFeatureToSegment(element_ids[k], 1.0F);
        entry.push_back(vector.toTarnVector());
      }
    } else if (i == label_vector_index_) {
      // The label vector is replaced by the element ids, so any features a block put in it are
      // rejected for every row.
      LUMORA_CHECK_ARG(vector.empty(),
                       "RecurrenceAugmentation expects to be the exclusive feature in the label "
                       "vector.");
      for (uint32_t element_id : element_ids) {
        entry.push_back(TarnVector::singleElementSparseVector(element_id, 1.0F));
      }
    } else {
      // Converted once and copied, so every list has `num_samples` entries, as `augment` promises.
      TarnVector converted = vector.toTarnVector();
      for (size_t k = 0; k < num_samples; k++) {
        entry.push_back(converted);
      }
    }
  }
  return samples;
}

void RecurrenceAugmentation::updateColumnNumbers(const HeaderColumnMap& column_number_map) {
  sequence_column_.updateColumnNumber(column_number_map);
}

// Returns the position of the largest activation in the step's window, which is a step-offset id
// like those `augment` builds. The strict > keeps the first position on ties. Step 2 with a window
// of 1000 reads positions 2000 to 2999. The product is computed in 64 bits, so a large step cannot
// wrap before the bounds check.
uint32_t RecurrenceAugmentation::elementIdAtStep(const TarnVector& output, uint32_t step) const {
  LUMORA_CHECK_ARG(output.isDense(),
                   "RecurrenceAugmentation can only read predictions from a dense output.");
  const uint64_t window = vocabSize();
  const uint64_t start = step * window;
  const uint64_t end = start + window;
  LUMORA_CHECK_ARG(end <= output.len,
                   fmt::format("RecurrenceAugmentation cannot read step {}: its window ends at "
                               "{}, past the output's {} activations.",
                               step, end, output.len));
  float best = std::numeric_limits<float>::lowest();
  uint64_t result = 0;
  for (uint64_t position = start; position < end; position++) {
    if (output.activations[position] > best) {
      best = output.activations[position];
      result = position;
    }
  }
  return static_cast<uint32_t>(result);
}

std::string RecurrenceAugmentation::elementName(uint32_t element_id) const {
  // The modulo removes the step offset: 2005 % 1000 = 5. A uid the vocabulary does not hold yields
  // "[UNSEEN CLASS]".
  return vocab_.getString(element_id % vocabSize(), "[UNSEEN CLASS]");
}

bool RecurrenceAugmentation::isEndOfSequence(uint32_t element_id) const {
  // The comparison is by name, so the marker's id at any step counts.
  return elementName(element_id) == kEndOfSequence;
}

void RecurrenceAugmentation::save(cereal::BinaryOutputArchive& archive) const {
  // `load` must read the fields in this exact order, followed by the vocabulary.
  archive(sequence_column_, delimiter_, max_recurrence_, input_vector_index_, label_vector_index_);
  vocab_.save(archive);
}

void RecurrenceAugmentation::load(cereal::BinaryInputArchive& archive) {
  archive(sequence_column_, delimiter_, max_recurrence_, input_vector_index_, label_vector_index_);
  vocab_.load(archive);
  // After loading, the same rules the constructor enforces are checked again: at least one step, a
  // bounded vocabulary with the marker at uid 0, and step-offset ids that fit in u32.
  LUMORA_CHECK_STATE(max_recurrence_ >= 1,
                     "Unable to load RecurrenceAugmentation: max_recurrence is 0.");
  LUMORA_CHECK_STATE(vocab_.maxVocabSize().has_value() && *vocab_.maxVocabSize() >= 1,
                     "Unable to load RecurrenceAugmentation: the vocabulary has no maximum size.");
  LUMORA_CHECK_STATE(vocab_.getString(0, "") == kEndOfSequence,
                     "Unable to load RecurrenceAugmentation: uid 0 of the vocabulary is not "
                     "\"$EOS$\".");
  LUMORA_CHECK_STATE(static_cast<uint64_t>(vocabSize()) * max_recurrence_ <= kMaxElementIds,
                     fmt::format("Unable to load RecurrenceAugmentation: {} steps of {} elements "
                                 "do not fit in 32-bit element ids.",
                                 max_recurrence_, vocabSize()));
}

}  // namespace lumora::dataset

// Registered under its qualified name, so it can be saved and loaded through an `Augmentation`
// pointer.
CEREAL_REGISTER_TYPE(lumora::dataset::RecurrenceAugmentation)
CEREAL_REGISTER_POLYMORPHIC_RELATION(lumora::dataset::Augmentation,
                                     lumora::dataset::RecurrenceAugmentation)
