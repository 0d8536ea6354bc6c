/*
 * Checks RecurrenceAugmentation, which splits one cell into elements by a delimiter and turns a
 * row into one sample per sequence step. With C classes the vocabulary size V is C + 1, class 0
 * being "$EOS$", and the label of step k is k × V + class, inside a single V × L segment. The
 * input at step k repeats the row's own features and adds the labels of all earlier steps, shifted
 * by the start of the sequence segment. The tests cover this encoding, the end marker, reading
 * predictions back per step, size limits, and saving and loading through the Augmentation base
 * pointer.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/featurizers/RecurrenceAugmentation.h"
#include "lumora/dataset/vectors/SegmentedSparseFeatureVector.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

using Ids = std::vector<uint32_t>;

struct Samples {
  std::vector<Ids> inputs;
  std::vector<Ids> labels;
};

// Copies the active ids of a sparse vector; the values are not compared.
Ids ids(const TarnVector& vector) {
  return Ids(vector.active_neurons, vector.active_neurons + vector.len);
}

/**
 * Augments the row `{cell}` with an input vector of one 7-wide segment holding feature 3, then
 * the V × L sequence segment, and an empty label vector of one V × L segment.
 */
Samples augment(RecurrenceAugmentation& augmentation, const std::string& cell,
                bool label_has_feature = false) {
  // V × L is the width of the sequence segment in both vectors, so every step's id fits it.
  uint32_t dim = augmentation.vocabSize() * augmentation.maxRecurrence();
  auto input = std::make_shared<SegmentedSparseFeatureVector>(false);
  input->addFeatureSegment(7);
  input->addSparseFeatureToSegment(3, 1.0F);
  input->addFeatureSegment(dim);
  auto label = std::make_shared<SegmentedSparseFeatureVector>(false);
  label->addFeatureSegment(dim);
  if (label_has_feature) {
    label->addSparseFeatureToSegment(0, 1.0F);
  }
  std::vector<std::shared_ptr<SegmentedFeatureVector>> vectors = {input, label};
  CsvSampleRef row({cell});
  std::vector<std::vector<TarnVector>> samples = augmentation.augment(vectors, row);
  // Two lists, input and label, holding one vector per step each.
  EXPECT_EQ(samples.size(), 2U);
  EXPECT_EQ(samples[0].size(), samples[1].size());
  Samples result;
  for (size_t k = 0; k < samples[0].size(); k++) {
    result.inputs.push_back(ids(samples[0][k]));
    result.labels.push_back(ids(samples[1][k]));
  }
  return result;
}

TEST(RecurrenceAugmentation, OneSamplePerStepEndingWithTheEndMarker) {
  // Three classes, so V = 4; the sequence segment starts at 7.
  RecurrenceAugmentation augmentation(0U, ';', 5, 3, 0, 1);
  Samples samples = augment(augmentation, "a;b");
  // "a" and "b" become classes 1 and 2: step 0 is 1, step 1 is 4 + 2, and step 2 holds the end
  // marker 2 × 4 + 0.
  EXPECT_EQ(samples.labels, (std::vector<Ids>{{1}, {4 + 2}, {2 * 4}}));
  // Step k adds 7 plus each earlier label id to feature 3, so step 2 carries 7 + 1 and 7 + 6.
  EXPECT_EQ(samples.inputs, (std::vector<Ids>{{3}, {3, 7 + 1}, {3, 7 + 1, 7 + 6}}));
  EXPECT_TRUE(augmentation.isEndOfSequence(2 * 4));
  EXPECT_EQ(augmentation.elementName(6), "b");

  // Consecutive delimiters give no empty element.
  EXPECT_EQ(augment(augmentation, "a;;b").labels, samples.labels);
  // An empty cell gives one sample: "$EOS$" at step 0.
  Samples empty = augment(augmentation, "");
  EXPECT_EQ(empty.labels, (std::vector<Ids>{{0}}));
  EXPECT_EQ(empty.inputs, (std::vector<Ids>{{3}}));
}

TEST(RecurrenceAugmentation, FullSequencesGetNoEndMarker) {
  RecurrenceAugmentation augmentation(0U, ' ', 2, 3, 0, 1);
  // With L = 2, two elements fill every step, so no end marker follows, and a third element "z" is
  // cut off.
  EXPECT_EQ(augment(augmentation, "x y").labels, (std::vector<Ids>{{1}, {4 + 2}}));
  EXPECT_EQ(augment(augmentation, "y x z").labels, (std::vector<Ids>{{2}, {4 + 1}}));
  // Makes sure "z" is known, so that the vocabulary is full before "w" arrives.
  augment(augmentation, "z");
  // The vocabulary holds 3 classes besides "$EOS$"; a fourth one is refused.
  EXPECT_THROW(augment(augmentation, "w"), std::invalid_argument);
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { augment(augmentation, "x", true); },
      "RecurrenceAugmentation expects to be the exclusive feature in the label vector.");
}

TEST(RecurrenceAugmentation, ReadsPredictionsPerStep) {
  RecurrenceAugmentation augmentation(0U, ';', 3, 3, 0, 1);
  augment(augmentation, "a");
  // Windows of 4: step 1 covers positions 4 to 7, where 5 and 6 tie.
  TarnVector output = TarnVector::makeDenseVector({0, 1, 0, 0, 0, 0.5F, 0.5F, 0.1F, 9, 0, 0, 0});
  EXPECT_EQ(augmentation.elementIdAtStep(output, 0), 1U);
  // Of the tied values, the lower position, 5, is returned.
  EXPECT_EQ(augmentation.elementIdAtStep(output, 1), 5U);
  // The 9 at position 8 is 2 × 4, the end marker of step 2, and it is returned like any other id.
  EXPECT_EQ(augmentation.elementIdAtStep(output, 2), 8U);
  // 5 is step 1 with class 1, which "a" took; 6 is class 2, which no element has taken yet.
  EXPECT_EQ(augmentation.elementName(5), "a");
  EXPECT_EQ(augmentation.elementName(6), "[UNSEEN CLASS]");
  // Every multiple of V is an end marker, whatever the step.
  for (uint32_t id : {0U, 4U, 8U}) {
    EXPECT_TRUE(augmentation.isEndOfSequence(id));
  }
  EXPECT_FALSE(augmentation.isEndOfSequence(5));

  // Step 3 is past L = 3, a dense output of width 3 is not V × L = 12 wide, and a sparse output is
  // refused.
  EXPECT_THROW(augmentation.elementIdAtStep(output, 3), std::invalid_argument);
  EXPECT_THROW(augmentation.elementIdAtStep(TarnVector::makeDenseVector({1, 2, 3}), 0),
               std::invalid_argument);
  EXPECT_THROW(augmentation.elementIdAtStep(TarnVector::makeSparseVector({1}, {1}), 0),
               std::invalid_argument);
}

TEST(RecurrenceAugmentation, RejectsSizesThatCannotBeEncoded) {
  EXPECT_THROW(RecurrenceAugmentation(0U, ';', 0, 3, 0, 1), std::invalid_argument);
  // V = C + 1 must fit 32 bits, and so must V × L: 2^32 - 1 classes give V = 2^32, and 2^31 - 1
  // classes with L = 2 give V × L = 2^32.
  EXPECT_THROW(RecurrenceAugmentation(0U, ';', 1, 4294967295U, 0, 1), std::invalid_argument);
  EXPECT_THROW(RecurrenceAugmentation(0U, ';', 2, 2147483647U, 0, 1), std::invalid_argument);
  EXPECT_NO_THROW(RecurrenceAugmentation(0U, ';', 3, 99, 0, 1));
}

std::string savePolymorphic(const std::shared_ptr<Augmentation>& augmentation) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(augmentation);
  }
  return out.str();
}

std::shared_ptr<Augmentation> loadPolymorphic(const std::string& bytes) {
  std::istringstream in(bytes);
  archive::InputScope scope(in);
  cereal::BinaryInputArchive archive(in);
  return archive::loadPolymorphic<Augmentation>(archive, "test", "augmentation");
}

TEST(RecurrenceAugmentation, RoundTripsThroughTheBasePointer) {
  auto original = RecurrenceAugmentation::make(0U, ';', 4, 5, 0, 1);
  augment(*original, "p;q");
  const std::string bytes = savePolymorphic(original);
  auto loaded = std::dynamic_pointer_cast<RecurrenceAugmentation>(loadPolymorphic(bytes));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->maxRecurrence(), 4U);
  // Five classes plus "$EOS$" give V = 6, and "q", which took class 2, sits at 6 + 2 in step 1.
  EXPECT_EQ(loaded->vocabSize(), 6U);
  EXPECT_EQ(loaded->elementName(6 + 2), "q");
  // The new element "r" takes class 3 in both objects, since the loaded one holds the same
  // vocabulary.
  Samples before = augment(*original, "q;r;p");
  Samples after = augment(*loaded, "q;r;p");
  EXPECT_EQ(after.labels, before.labels);
  EXPECT_EQ(after.inputs, before.inputs);

  // Every proper prefix of the bytes, the empty one included, must throw rather than load.
  for (size_t length = 0; length < bytes.size(); length++) {
    EXPECT_ANY_THROW(loadPolymorphic(bytes.substr(0, length))) << "prefix " << length;
  }
  // The body starts after the type name and the pointer id: column (6 bytes), delimiter, L.
  const std::string name = "lumora::dataset::RecurrenceAugmentation";
  size_t max_recurrence_at = bytes.find(name) + name.size() + 4 + 6 + 1;
  std::string zero_steps = bytes;
  zero_steps.replace(max_recurrence_at, 4, std::string(4, '\0'));
  test::expectThrowsMessage<std::runtime_error>(
      [&] { loadPolymorphic(zero_steps); },
      "Unable to load RecurrenceAugmentation: max_recurrence is 0.");
}

}  // namespace
}  // namespace lumora::dataset
