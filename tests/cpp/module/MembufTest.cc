/*
 * Checks that a Membuf over a byte range can feed std::istream for bounded binary loads of a small
 * Record. Record saves with a plain archive call and loads through the archive::loadVector and
 * archive::loadString helpers, whose type and field names appear in load errors. Corrupting a
 * saved Record shows that a short input and an oversized element count both throw
 * std::runtime_error, and the count is rejected before any allocation. The same corrupt bytes are
 * also read back from a file stream.
 */
#include <gtest/gtest.h>

#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <cstring>
#include <fstream>
#include <istream>
#include <sstream>

#include "TestUtils.h"
#include "lumora/module/archive_utils.h"
#include "lumora/module/python/Membuf.h"

namespace lumora {

namespace {

struct Record {
  std::vector<float> values;
  std::string name;

  template <class Archive>
  void save(Archive& archive) const {
    archive(values, name);
  }

  template <class Archive>
  void load(Archive& archive) {
    // The "Record" and "values" names passed here are the ones quoted in the error message checked
    // in HugeCountsFailBeforeAllocating.
    archive::loadVector(archive, values, "Record", "values");
    archive::loadString(archive, name, "Record", "name");
  }
};

std::string savedRecord() {
  std::ostringstream out;
  archive::saveBinary(Record{{1, 2, 3}, "abc"}, out);
  return out.str();
}

}  // namespace

TEST(Membuf, ReadsStateInPlace) {
  std::string bytes = savedRecord();
  // The istream reads the saved bytes through this Membuf, bounded by the size given here rather
  // than by the string itself.
  tarn::python::Membuf buffer(bytes.data(), bytes.size());
  std::istream in(&buffer);
  Record loaded;
  archive::loadBinary(loaded, in);
  EXPECT_EQ(loaded.values, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(loaded.name, "abc");
}

TEST(Membuf, StateCutByOneByteFails) {
  std::string bytes = savedRecord();
  // Hiding the last byte of the name's characters must make the load throw instead of returning a
  // short name.
  tarn::python::Membuf buffer(bytes.data(), bytes.size() - 1);
  std::istream in(&buffer);
  Record loaded;
  EXPECT_THROW(archive::loadBinary(loaded, in), std::runtime_error);
}

TEST(BoundedLoad, HugeCountsFailBeforeAllocating) {
  // A count of 2^62 floats followed by a few bytes, from a memory buffer and from a file.
  std::string bytes = savedRecord();
  uint64_t huge = uint64_t{1} << 62;
  // The first 8 bytes hold the vector's element count, so only the count changes. The 23 bytes in
  // the expected message are the 12 float bytes, the name's 8-byte length and its 3 characters.
  std::memcpy(bytes.data(), &huge, sizeof(huge));

  tarn::python::Membuf buffer(bytes.data(), bytes.size());
  std::istream in(&buffer);
  Record loaded;
  test::expectThrowsMessage<std::runtime_error>(
      [&] { archive::loadBinary(loaded, in); },
      "Unable to load Record: field 'values' claims 4611686018427387904 elements of 4 bytes but "
      "only 23 bytes remain in the input.");

  test::TempDir dir;
  std::string path = dir.file("record.bin");
  std::ofstream(path, std::ios::binary) << bytes;
  std::ifstream file(path, std::ios::binary);
  // A file stream gives the same rejection, so the count check does not depend on reading from a
  // Membuf.
  EXPECT_THROW(archive::loadBinary(loaded, file), std::runtime_error);
}

}  // namespace lumora
