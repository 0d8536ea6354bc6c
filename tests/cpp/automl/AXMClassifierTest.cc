/*
 * Tests how AXMClassifier turns target cells into label weights and ids, and how AXM archives
 * load. Cells holding several classes split weight under softmax but not under sigmoid BCE. String
 * and integer targets each reject the other kind with a fixed message, and option types are
 * checked. Saved archives reload and re-save byte for byte, while edited backend pointers and
 * truncated archives are refused.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestUtils.h"
#include "automl/AutomlTestUtils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/automl/model/AXM.h"
#include "lumora/automl/model/AXMClassifier.h"
#include "lumora/engine/nn/model/ParameterMap.h"
#include "lumora/module/archive_utils.h"

namespace lumora::automl::axm {
namespace {

using lumora::test::expectThrowsMessage;

// Small dimensions keep the model cheap to build; the round-trip test expects them back as the
// first two model dims.
ParameterMap smallOptions() { return {{"input_dim", 1000U}, {"embedding_dimension", 8U}}; }

// Three target classes are used. A delimiter lets one cell name several classes; without one, the
// whole cell is a single label.
std::unique_ptr<AXMClassifier> textClassifier(ParameterMap options, bool integer_target = false,
                                              std::optional<char> delimiter = std::nullopt) {
  auto target_type = data::CategoricalDataType::make(delimiter);
  DataTypeMap types = {{"text", data::TextDataType::make()}, {"label", target_type}};
  data::TabularOptions tabular;
  tabular.input_dim = 1000;
  return std::make_unique<AXMClassifier>(
      TabularBackendArgs{types, data::UserTemporalRelationships{}, "label", tabular, std::nullopt,
                         options},
      target_type, 3, integer_target);
}

/// (class id, weight) pairs of the label vector of one training row.
std::map<uint32_t, float> labelWeights(AXMClassifier& classifier, const std::string& cell) {
  // One training row is featurized; the text column only fills the input, and only the labels are
  // inspected.
  auto [inputs, labels] =
      classifier.getDataProcessor()->featurizeTrainingBatch({{{"text", "a b"}, {"label", cell}}});
  // A row may be sparse, with `active_neurons` giving the class ids, or dense, where the position
  // is the id. Weights are summed per id, so a repeated id adds up.
  const TarnVector& row = labels.at(0)->getVector(0);
  std::map<uint32_t, float> weights;
  for (uint32_t i = 0; i < row.len; i++) {
    weights[row.active_neurons ? row.active_neurons[i] : i] += row.activations[i];
  }
  return weights;
}

TEST(AXMClassifier, CellsWithSeveralClassesShareTheSoftmaxWeight) {
  auto softmax = textClassifier(smallOptions(), false, ';');
  // Under softmax the two classes share a total weight of 1, giving 0.5 each. Labels get ids in
  // order of first appearance: fruit 0, vehicle 1.
  EXPECT_EQ(labelWeights(*softmax, "fruit;vehicle"),
            (std::map<uint32_t, float>{{0, 0.5F}, {1, 0.5F}}));

  ParameterMap sigmoid = smallOptions();
  sigmoid.set("sigmoid_bce", true);
  auto bce = textClassifier(sigmoid, false, ';');
  // With `sigmoid_bce` set, each class is an independent target of weight 1.
  EXPECT_EQ(labelWeights(*bce, "fruit;vehicle"), (std::map<uint32_t, float>{{0, 1.0F}, {1, 1.0F}}));

  auto integer = textClassifier(smallOptions(), true, ';');
  // With integer targets the cell's numbers are the ids themselves, so "2;0" weights classes 2 and
  // 0, and no id 1 appears.
  EXPECT_EQ(labelWeights(*integer, "2;0"), (std::map<uint32_t, float>{{0, 0.5F}, {2, 0.5F}}));
}

TEST(AXMClassifier, LabelsMustMatchTheTargetKind) {
  auto text = textClassifier(smallOptions());
  // String labels get ids in order of first use: "b" gets 0, "a" gets 1, and asking for "b" again
  // returns the same 0.
  EXPECT_EQ(text->labelToId(std::string("b")), 0);
  EXPECT_EQ(text->labelToId(std::string("a")), 1);
  EXPECT_EQ(text->labelToId(std::string("b")), 0);
  expectThrowsMessage<std::invalid_argument>(
      [&] { text->labelToId(2U); },
      "Received an integer but integer_target is set to False (it is False by default). Target "
      "must be passed in as a string.");

  auto integer = textClassifier(smallOptions(), true);
  EXPECT_EQ(integer->labelToId(2U), 2);
  expectThrowsMessage<std::invalid_argument>(
      [&] { integer->labelToId(std::string("a")); },
      "Received a string but integer_target is set to True. Target must be passed in as an "
      "integer.");
}

TEST(AXMClassifier, OptionsAreTypeChecked) {
  ParameterMap options = smallOptions();
  // The value 1U is given where a boolean is expected; the check happens while the classifier is
  // built.
  options.set("freeze_hash_tables", 1U);
  expectThrowsMessage<std::invalid_argument>(
      [&] { textClassifier(options); },
      "Expected parameter 'freeze_hash_tables' to have type boolean.");
}

/// The archive of an AXM over a small text classifier.
std::string savedModel() {
  // AXM takes ownership of the classifier and writes the archive to an in-memory stream.
  AXM model(textClassifier(smallOptions()));
  std::ostringstream out;
  model.saveStream(out);
  return out.str();
}

std::shared_ptr<AXM> loadBytes(const std::string& bytes) {
  std::istringstream in(bytes);
  return AXM::loadStream(in);
}

// Loading and saving again must reproduce the same bytes, so a load keeps everything a save
// writes. The dims are input_dim, embedding_dimension and the three classes.
TEST(AXM, SavedModelsLoadAndRoundTripByteForByte) {
  const std::string bytes = savedModel();
  std::shared_ptr<AXM> loaded = loadBytes(bytes);
  std::ostringstream again;
  loaded->saveStream(again);
  EXPECT_EQ(again.str(), bytes);
  EXPECT_EQ(loaded->modelDims(), (std::vector<uint32_t>{1000, 8, 3}));
}

// The backend pointer of a model is never empty, the exact-type marker names no class, and a
// registered class that is no backend is refused before an object of it is built (the cast
// after building would fail and lose the object).
TEST(AXM, BackendPointersWithoutBackendTypeNameAreRefused) {
  // Byte 4 is read as the length of the version string, and the backend field starts 4 + 8 + that
  // length bytes in; a length of 5 would put it at byte 17. The ASSERT stops the test before the
  // edits if that layout differs.
  std::string bytes = savedModel();
  const size_t version_length = bytes[4];
  const size_t backend_id = 4 + 8 + version_length;
  ASSERT_EQ(bytes.substr(backend_id, 4), std::string("\x01\0\0\x80", 4));

  // Zeroing the four id bytes turns the backend into a null pointer, which load must reject by
  // field name.
  std::string empty = bytes.substr(0, backend_id) + std::string(4, '\0');
  expectThrowsMessage<std::runtime_error>([&] { loadBytes(empty); },
                                          "Unable to load AXM: field 'backend' holds a null "
                                          "pointer.");
  std::string marker = bytes;
  marker.replace(backend_id, 4, std::string("\0\0\0\x40", 4));
  expectThrowsMessage<std::runtime_error>(
      [&] { loadBytes(marker); },
      "Cannot load a polymorphic type that is not default constructable and does not have a "
      "load_and_construct function");

  // The 8 bytes after the id are read as the length of the stored class name. The `foreign`
  // archive keeps everything up to the id, writes the new length and name, then resumes after the
  // old name, so the rest of the archive is untouched.
  uint64_t name_length = 0;
  std::memcpy(&name_length, bytes.data() + backend_id + 4, sizeof(name_length));
  const std::string other = "lumora::tarn::RandomSamplingConfig";
  const uint64_t other_length = other.size();
  std::string foreign = bytes.substr(0, backend_id + 4) +
                        std::string(reinterpret_cast<const char*>(&other_length), 8) + other +
                        bytes.substr(backend_id + 12 + name_length);
  // The named type is registered but cannot be a backend, so it must be refused by name.
  expectThrowsMessage<std::runtime_error>(
      [&] { loadBytes(foreign); },
      "Unable to load AXM: field 'backend' names type 'lumora::tarn::RandomSamplingConfig', which "
      "it cannot hold.");
}

TEST(AXM, TruncatedArchivesRaise) {
  // Prefixes of a valid archive must raise instead of loading a partial model.
  lumora::test::expectPrefixesThrow(savedModel(), 64, &loadBytes);
}

}  // namespace
}  // namespace lumora::automl::axm
