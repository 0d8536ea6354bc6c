/*
 * Tests the version stamp written at the front of a serialized class: the cereal class version,
 * then the library version string, then the members. ToyModel and OldToyModel pass the same name
 * but declare class versions 2 and 1, so saving one and loading the other exercises the mismatch
 * path. checkVersion's error text and a truncated stream are also checked.
 */
#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstring>
#include <sstream>

#include "TestUtils.h"
#include "lumora/module/VersionStamp.h"

namespace lumora {

namespace {

struct ToyModel {
  uint32_t value = 0;

  template <class Archive>
  void serialize(Archive& archive, uint32_t version) {
    versionStamp(archive, version, 2, "TOY");
    archive(value);
  }
};

// The same type name under another class version, as an older release would have written it.
struct OldToyModel {
  uint32_t value = 0;

  template <class Archive>
  void serialize(Archive& archive, uint32_t version) {
    versionStamp(archive, version, 1, "TOY");
    archive(value);
  }
};

}  // namespace

}  // namespace lumora

CEREAL_CLASS_VERSION(lumora::ToyModel, 2);
CEREAL_CLASS_VERSION(lumora::OldToyModel, 1);

namespace lumora {

TEST(VersionStamp, SavesClassVersionThenLibraryVersionThenMembers) {
  ToyModel toy{0xABCD};
  std::stringstream stream;
  archive::saveBinary(toy, stream);
  std::string bytes = stream.str();

  std::string version = libraryVersion;
  // Expected binary layout: a 4-byte class version, an 8-byte string length, the version bytes,
  // then the 4-byte member. With a 5-byte version string that would be 21 bytes in total.
  ASSERT_EQ(bytes.size(), 4 + 8 + version.size() + 4);
  uint32_t class_version;
  uint64_t length;
  uint32_t value;
  std::memcpy(&class_version, bytes.data(), 4);
  std::memcpy(&length, bytes.data() + 4, 8);
  std::memcpy(&value, bytes.data() + 12 + version.size(), 4);
  EXPECT_EQ(class_version, 2u);
  EXPECT_EQ(length, version.size());
  EXPECT_EQ(bytes.substr(12, version.size()), version);
  EXPECT_EQ(value, 0xABCDu);

  ToyModel loaded;
  archive::loadBinary(loaded, stream);
  EXPECT_EQ(loaded.value, 0xABCDu);
}

TEST(VersionStamp, MismatchNamesBothReleases) {
  test::expectThrowsMessage<std::invalid_argument>(
      [] { checkVersion(2, 3, "1.2.3+abcdef0", "1.1.0+1234567", "X"); },
      "The model you are loading is not compatible with the current version of lumora (v1.1.0). "
      "Please downgrade to the version the model was saved with (v1.2.3)");
  test::expectThrowsMessage<std::invalid_argument>(
      [] { checkVersion(1, 2, "0.9", "1.1.0+1234567", "X"); },
      "The model you are loading is not compatible with the current version of lumora (v1.1.0). "
      "Please downgrade to the version the model was saved with (v0.9)");
  // Equal class versions pass whatever the release strings are.
  EXPECT_NO_THROW(checkVersion(4, 4, "0.1.0+0000000", "9.9.9+1111111", "X"));
}

TEST(VersionStamp, OlderClassVersionFailsBeforeMembers) {
  std::stringstream stream;
  archive::saveBinary(OldToyModel{7}, stream);
  ToyModel loaded;
  // The archive holds class version 1; the running class expects 2.
  EXPECT_THROW(archive::loadBinary(loaded, stream), std::invalid_argument);
  // The throw comes from the stamp before the member is read, so value keeps its default.
  EXPECT_EQ(loaded.value, 0u);
}

TEST(VersionStamp, TruncatedVersionStringFails) {
  std::stringstream stream;
  archive::saveBinary(ToyModel{1}, stream);
  // 14 bytes keep the 12-byte header and only 2 more, too few for the version string plus the
  // member.
  std::stringstream cut(stream.str().substr(0, 14));
  ToyModel loaded;
  EXPECT_THROW(archive::loadBinary(loaded, cut), std::runtime_error);
}

}  // namespace lumora
