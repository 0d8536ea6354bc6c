/*
 * Tests for the automl column data types. They cover the text each type prints, the downcast
 * helpers, constructor defaults and argument checks, and the exact body bytes each type's save()
 * writes. They also cover polymorphic round trips that must keep a metadata config shared between
 * columns, the qualified names written into archives, and rejection of corrupt or truncated
 * archives. The helpers archiveBytes and readArchive wrap a cereal binary archive around a
 * callback and exchange the result as a string. bytesOf turns a byte list into that same string
 * form, so saved output can be compared byte for byte.
 */
#include "lumora/automl/data/DataType.h"

#include <gtest/gtest.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "automl/AutomlTestUtils.h"
#include "lumora/automl/data/CategoricalDataType.h"
#include "lumora/automl/data/CategoricalMetadataConfig.h"
#include "lumora/automl/data/DateDataType.h"
#include "lumora/automl/data/NeighborsDataType.h"
#include "lumora/automl/data/NodeIDDataType.h"
#include "lumora/automl/data/NumericalDataType.h"
#include "lumora/automl/data/SequenceDataType.h"
#include "lumora/automl/data/TextDataType.h"
#include "lumora/dataset/text/CharKGramTokenizer.h"
#include "lumora/dataset/text/NGramEncoder.h"
#include "lumora/dataset/text/PairGramEncoder.h"

namespace lumora::automl::data {
namespace {

using test::archiveBytes;
using test::bytesOf;
using test::expectThrowsMessage;
using test::readArchive;

// toString prints only the fields a type carries. Categorical adds "delimiter" only when one is
// set, and numerical always prints a granularity, which falls back to "m" when only a range is
// given.
TEST(DataType, ToString) {
  struct Case {
    DataTypePtr type;
    std::string text;
  };
  std::vector<Case> cases = {
      {CategoricalDataType::make(), R"({"type": "categorical"})"},
      {CategoricalDataType::make(';'), R"({"type": "categorical", "delimiter": ";"})"},
      {NumericalDataType::make({0, 100}), R"({"type": "numerical", "range": [0, 100], )"
                                          R"("granularity": "m"})"},
      {NumericalDataType::make({-0.5, 2.5}, "xs"), R"({"type": "numerical", "range": [-0.5, )"
                                                   R"(2.5], "granularity": "xs"})"},
      {TextDataType::make(), R"({"type": "text"})"},
      {DateDataType::make(), R"({"type": "date"})"},
      {SequenceDataType::make(), R"({"type": "sequence"})"},
      {NeighborsDataType::make(), R"({"type": "neighbors"})"},
      {NodeIDDataType::make(), R"({"type": "node id"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type->toString(), c.text);
  }
}

// types and views list the kinds in the same order, so the view at index j can only match the type
// at index i when i == j. Reordering either list breaks the diagonal check.
TEST(DataType, ViewsOfOtherKindsAreEmpty) {
  std::vector<DataTypePtr> types = {
      CategoricalDataType::make(), NumericalDataType::make({0, 1}), TextDataType::make(),
      DateDataType::make(),        SequenceDataType::make(),        NeighborsDataType::make(),
      NodeIDDataType::make()};
  for (size_t i = 0; i < types.size(); i++) {
    const DataTypePtr& type = types[i];
    std::vector<std::shared_ptr<DataType>> views = {
        asCategorical(type), asNumerical(type), asText(type),    asDate(type),
        asSequence(type),    asNeighbors(type), asNodeID(type)};
    for (size_t j = 0; j < views.size(); j++) {
      if (i == j) {
        EXPECT_EQ(views[j], type);
        // use_count counts both the types entry and the copy held in views, showing the helper
        // returns the same object rather than a new one.
        EXPECT_GT(type.use_count(), 1);  // the view shares ownership
      } else {
        EXPECT_EQ(views[j], nullptr) << "type " << i << " view " << j;
      }
    }
  }
  // A null pointer passes through as null instead of throwing.
  EXPECT_EQ(asDate(nullptr), nullptr);
}

TEST(DataType, ConstructionDefaultsAndChecks) {
  auto text = TextDataType::make();
  EXPECT_TRUE(text->lowercase());
  auto sequence = SequenceDataType::make();
  EXPECT_EQ(sequence->delimiter(), ' ');
  EXPECT_FALSE(sequence->maxLength().has_value());
  EXPECT_EQ(NumericalDataType::make({0, 1})->granularity(), "m");
  // A zero max_length is refused at construction. LoadingRefusesCorruptBodies checks that the same
  // value is refused when loading.
  expectThrowsMessage<std::invalid_argument>([] { SequenceDataType::make(' ', 0); },
                                             "Sequence max_length cannot be 0.");
  // The tokenizer is made first, so its error wins.
  expectThrowsMessage<std::invalid_argument>(
      [] { TextDataType::make("bad", "bad"); },
      "Created text column with invalid tokenizer 'bad', please choose one of 'words', "
      "'words-punct', or 'char-k' (k is a number, e.g. 'char-5').");
  // Calling the constructor directly with a null tokenizer is refused as well, not only building
  // through make().
  EXPECT_THROW(TextDataType(nullptr, dataset::NGramEncoder::make(1), true),
               std::invalid_argument);
}

// Each case calls save() on a plain object, so the bytes are the body alone with no polymorphic
// name header. Any change to the field order or width of a save() changes these bytes. A date type
// saves an empty body.
TEST(DataType, SavedBodies) {
  struct Case {
    std::string name;
    // The callback is handed the archive so archiveBytes can own its creation and flushing.
    std::function<void(cereal::BinaryOutputArchive&)> write;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"categorical ';'", [](auto& a) { CategoricalDataType(';').save(a); },
       {0x00, 0x3B, 0x00, 0x00, 0x00, 0x00}},
      {"categorical", [](auto& a) { CategoricalDataType().save(a); },
       {0x01, 0x00, 0x00, 0x00, 0x00}},
      {"numerical", [](auto& a) { NumericalDataType({0, 100}, "m").save(a); },
       {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x59, 0x40,
        0x01, 0, 0, 0, 0, 0, 0, 0, 0x6D}},
      {"sequence", [](auto& a) { SequenceDataType().save(a); }, {0x20, 0x01}},
      {"sequence 5", [](auto& a) { SequenceDataType(' ', 5).save(a); },
       {0x20, 0x00, 0x05, 0x00, 0x00, 0x00}},
      {"date", [](auto& a) { DateDataType().save(a); }, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(archiveBytes(c.write), bytesOf(c.bytes)) << c.name;
  }
}

// One CategoricalMetadataConfig object is referenced by both categorical columns. cereal tracks
// shared pointers, so it is written once and loaded back as one object, which is why the metadata
// pointers of a and b compare equal.
TEST(DataType, RoundTripThroughPolymorphicPointers) {
  auto config = CategoricalMetadataConfig::make(
      "meta.csv", "id",
      {{"age", NumericalDataType::make({1, 99}, "s")},
       {"town", TextDataType::make("char-3", "global", false)}},
      ';');
  // The loop below writes in ColumnDataTypes iteration order, and the assertions read loaded[2] as
  // the node id type and loaded[3] as the sequence type. That only holds if iteration follows key
  // order a, b, n, s rather than the order written here.
  ColumnDataTypes types = {{"a", CategoricalDataType::make('|', config)},
                           {"b", CategoricalDataType::make(std::nullopt, config)},
                           {"s", SequenceDataType::make(',', 7)},
                           {"n", NodeIDDataType::make()}};
  std::string bytes = archiveBytes([&](auto& archive) {
    for (const auto& [name, type] : types) {
      archive(type);
    }
  });
  // The shared config is written once.
  EXPECT_EQ(bytes.find("meta.csv"), bytes.rfind("meta.csv"));

  std::vector<DataTypePtr> loaded;
  readArchive(bytes, [&](auto& archive) {
    for (size_t i = 0; i < types.size(); i++) {
      // Reads exactly as many objects as were written. Each call reads the qualified name or id
      // that the matching archive(type) call emitted.
      loaded.push_back(archive::loadPolymorphic<DataType>(archive, "test", "type"));
    }
  });
  auto a = asCategorical(loaded[0]);
  auto b = asCategorical(loaded[1]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->delimiter(), '|');
  EXPECT_FALSE(b->delimiter().has_value());
  ASSERT_NE(a->metadata(), nullptr);
  EXPECT_EQ(a->metadata(), b->metadata());
  EXPECT_EQ(a->metadata()->filename(), "meta.csv");
  EXPECT_EQ(a->metadata()->keyColumnName(), "id");
  EXPECT_EQ(a->metadata()->delimiter(), ';');
  auto town = asText(a->metadata()->dataTypes().at("town"));
  ASSERT_NE(town, nullptr);
  EXPECT_FALSE(town->lowercase());
  // Only the option strings "char-3" and "global" are used to build town. The checks require that
  // loading rebuilds a CharKGramTokenizer with k of 3 and a PairGramEncoder, and that lowercase
  // stays false.
  auto k = std::dynamic_pointer_cast<dataset::CharKGramTokenizer>(town->tokenizer());
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->k(), 3U);
  EXPECT_NE(std::dynamic_pointer_cast<dataset::PairGramEncoder>(town->encoder()), nullptr);
  EXPECT_EQ(asNumerical(a->metadata()->dataTypes().at("age"))->granularity(), "s");
  EXPECT_NE(asNodeID(loaded[2]), nullptr);
  auto sequence = asSequence(loaded[3]);
  ASSERT_NE(sequence, nullptr);
  EXPECT_EQ(sequence->maxLength(), 7U);
  EXPECT_EQ(sequence->delimiter(), ',');
}

// For each kind, the first polymorphic save in an archive must start with the type's namespaced
// name, and loading through loadPolymorphic must rebuild an equal type.
TEST(DataType, RegisteredUnderQualifiedNames) {
  std::vector<std::pair<DataTypePtr, std::string>> types = {
      {CategoricalDataType::make(), "CategoricalDataType"},
      {NumericalDataType::make({0, 1}), "NumericalDataType"},
      {TextDataType::make(), "TextDataType"},
      {DateDataType::make(), "DateDataType"},
      {SequenceDataType::make(), "SequenceDataType"},
      {NeighborsDataType::make(), "NeighborsDataType"},
      {NodeIDDataType::make(), "NodeIDDataType"}};
  for (const auto& [type, name] : types) {
    std::string bytes = archiveBytes([&](auto& archive) { archive(type); });
    std::string qualified = "lumora::automl::data::" + name;
    // u32 name id with the new-name bit, u64 length, the name.
    std::string header = archiveBytes([&](auto& archive) {
      archive(uint32_t{0x80000001}, cereal::make_size_tag(uint64_t{qualified.size()}));
    });
    // Only the header plus name prefix is compared. The body that follows is covered by
    // SavedBodies.
    EXPECT_EQ(bytes.substr(0, header.size() + qualified.size()), header + qualified);
    DataTypePtr loaded;
    readArchive(bytes, [&](auto& archive) {
      loaded = archive::loadPolymorphic<DataType>(archive, "test", "type");
    });
    // Equality is judged by toString, which prints every field the type carries.
    EXPECT_EQ(loaded->toString(), type->toString());
  }
}

// Corrupted or cut saved forms raise a clear exception instead of building a broken type.
TEST(DataType, LoadingRefusesCorruptBodies) {
  // Loads into an existing default sequence, so any failure comes from the body bytes alone.
  auto loadSequence = [](const std::vector<uint8_t>& bytes) {
    auto sequence = SequenceDataType::make();
    readArchive(bytesOf(bytes), [&](auto& archive) { sequence->load(archive); });
  };
  // The body of SequenceDataType(' ', 5) from SavedBodies with the length bytes zeroed, so it
  // fails the max_length check.
  expectThrowsMessage<std::runtime_error>([&] { loadSequence({0x20, 0x00, 0, 0, 0, 0}); },
                                          "Unable to load SequenceDataType: max_length is 0.");
  // A malformed body of the same length as the default one is also refused.
  EXPECT_THROW(loadSequence({0x20, 0x02}), std::runtime_error);

  auto categorical = CategoricalDataType::make();
  EXPECT_THROW(readArchive(bytesOf({0x02, 0, 0, 0, 0}),
                           [&](auto& archive) { categorical->load(archive); }),
               std::runtime_error);

  auto text = TextDataType::make();
  expectThrowsMessage<std::runtime_error>(
      [&] { readArchive(bytesOf({0, 0, 0, 0}), [&](auto& archive) { text->load(archive); }); },
      "Unable to load TextDataType: field 'tokenizer' holds a null pointer.");

  // A metadata config claiming 2^40 entries.
  std::string huge = archiveBytes([](auto& archive) {
    // Writes fields in the order config load reads them: two strings, then a size tag whose count
    // of 2^40 entries would have to be refused before anything is reserved for it.
    archive(std::string("f"), std::string("k"), cereal::make_size_tag(uint64_t{1} << 40));
  });
  auto config = CategoricalMetadataConfig::make("x", "y", {});
  EXPECT_THROW(readArchive(huge, [&](auto& archive) { config->load(archive); }),
               std::runtime_error);
  // A metadata config with a null type.
  std::string null_type = archiveBytes([](auto& archive) {
    // The single entry is a column name followed by the polymorphic pointer data. A load that
    // reached this point would otherwise hand a null type to the config.
    archive(std::string("f"), std::string("k"), cereal::make_size_tag(uint64_t{1}),
            std::string("c"), uint32_t{0}, ',');
  });
  EXPECT_THROW(readArchive(null_type, [&](auto& archive) { config->load(archive); }),
               std::runtime_error);
  // The filename is still "x" although both bad inputs began with the string "f". So load must
  // read the whole body before it replaces any field.
  EXPECT_EQ(config->filename(), "x");  // unchanged by the failed loads

  // Every cut of every saved type fails cleanly.
  ColumnDataTypes all = {
      {"c", CategoricalDataType::make(';', CategoricalMetadataConfig::make(
                                               "m", "k", {{"d", DateDataType::make()}}))},
      {"n", NumericalDataType::make({0, 1})},
      {"t", TextDataType::make("char-4", "ngram-3")},
      {"s", SequenceDataType::make(' ', 3)}};
  for (const auto& [name, type] : all) {
    std::string bytes = archiveBytes([&](auto& archive) { archive(type); });
    // Tries every prefix from the empty string up to one byte short of the full archive. Each must
    // throw, whether the cut falls in the name header, the body or a nested metadata config.
    for (size_t cut = 0; cut < bytes.size(); cut++) {
      EXPECT_ANY_THROW(readArchive(bytes.substr(0, cut), [](auto& archive) {
        archive::loadPolymorphic<DataType>(archive, "test", "type");
      })) << name << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace lumora::automl::data
