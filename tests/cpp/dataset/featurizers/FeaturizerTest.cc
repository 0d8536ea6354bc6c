/*
 * Checks the defaults that featurizers and augmentations share. A featurizer that overrides only
 * featurize, expectsHeader, processHeader and getNumDatasets still throws NotImplemented from
 * getDimensions. NoOpAugmentation turns each segmented vector into a list holding exactly one
 * finished vector. The last test saves a NoOpAugmentation through a base-class pointer, checks
 * that the bytes carry only its registered name, and loads it back as the same type.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/featurizers/Augmentation.h"
#include "lumora/dataset/featurizers/Featurizer.h"
#include "lumora/dataset/featurizers/NoOpAugmentation.h"
#include "lumora/dataset/vectors/SegmentedDenseFeatureVector.h"
#include "lumora/dataset/vectors/SegmentedSparseFeatureVector.h"
#include "lumora/dataset/views/CsvSampleRef.h"
#include "lumora/module/Exceptions.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {
namespace {

/// A featurizer that keeps every default of the interface.
class MinimalFeaturizer final : public Featurizer {
 public:
  // Overrides only these four members, leaving getDimensions to the base class.
  std::vector<TarnBatch> featurize(const std::vector<std::string>& lines) final { return {}; }
  bool expectsHeader() const final { return false; }
  void processHeader(const std::string& header) final {}
  uint32_t getNumDatasets() const final { return 0; }
};

TEST(Featurizer, HasNoDimensionsByDefault) {
  MinimalFeaturizer featurizer;
  lumora::test::expectThrowsMessage<NotImplemented>(
      [&] { featurizer.getDimensions(); },
      "Function not yet implemented: Cannot get the dimensions for this featurizer");
}

TEST(NoOpAugmentation, ConvertsEveryVectorIntoOneSample) {
  auto dense = std::make_shared<SegmentedDenseFeatureVector>(false);
  dense->addFeatureSegment(2);
  dense->addDenseFeatureToSegment(1.5F);
  dense->addDenseFeatureToSegment(-2);
  auto sparse = std::make_shared<SegmentedSparseFeatureVector>(false);
  sparse->addFeatureSegment(4);
  sparse->addSparseFeatureToSegment(3, 0.25F);
  std::vector<std::shared_ptr<SegmentedFeatureVector>> vectors = {dense, sparse};
  CsvSampleRef row({"unused"});

  NoOpAugmentation augmentation;
  // The outer list has one entry per input vector, in input order, and each entry holds that
  // vector's single sample, dense or sparse as it was built.
  std::vector<std::vector<TarnVector>> samples = augmentation.augment(vectors, row);
  ASSERT_EQ(samples.size(), 2);
  ASSERT_EQ(samples[0].size(), 1);
  ASSERT_EQ(samples[1].size(), 1);
  EXPECT_EQ(samples[0][0].toString(), "[1.5, -2]");
  EXPECT_EQ(samples[1][0].toString(), "[(3, 0.25)]");

  // With no vectors the result is an empty list, not an error.
  std::vector<std::shared_ptr<SegmentedFeatureVector>> none;
  EXPECT_TRUE(augmentation.augment(none, row).empty());
}

TEST(NoOpAugmentation, SavesAsItsRegisteredNameOnly) {
  std::shared_ptr<Augmentation> augmentation = NoOpAugmentation::make();
  std::ostringstream out;
  archive::saveBinary(augmentation, out);
  std::string bytes = out.str();
  const std::string kTypeName = "lumora::dataset::NoOpAugmentation";
  // Pointer id, the name with its u64 length, the object id; no fields of its own.
  EXPECT_EQ(bytes.size(), 4 + 8 + kTypeName.size() + 4);
  EXPECT_NE(bytes.find(kTypeName), std::string::npos);

  std::shared_ptr<Augmentation> copy;
  std::istringstream in(bytes);
  archive::loadBinary(copy, in);
  // Loading restores the concrete type from the registered name alone.
  EXPECT_NE(std::dynamic_pointer_cast<NoOpAugmentation>(copy), nullptr);
}

}  // namespace
}  // namespace lumora::dataset
