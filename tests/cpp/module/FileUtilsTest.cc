#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestUtils.h"
#include "lumora/module/file_utils.h"

namespace lumora {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace

TEST(FileUtils, OpenFailuresNameThePath) {
  test::expectThrowsMessage<std::runtime_error>([] { openInputFile("missing"); },
                                                "Unable to open input file 'missing'");
  test::expectThrowsMessage<std::runtime_error>(
      [] { openOutputFile("/nonexistent-dir/out.bin"); },
      "Unable to open output file '/nonexistent-dir/out.bin'");
}

TEST(FileUtils, ArrayShapeChecks) {
  std::vector<int64_t> matching{3, 4};
  EXPECT_NO_THROW(checkNumpyArrayShape({3, 4}, matching));
  std::vector<int64_t> wrong_extent{3, 5};
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { checkNumpyArrayShape({3, 4}, wrong_extent); },
      "Expected dimension 1 to be 4 but received dimension 5");
  std::vector<int64_t> one_dimensional{12};
  test::expectThrowsMessage<std::invalid_argument>(
      [&] { checkNumpyArrayShape({3, 4}, one_dimensional); },
      "Expected 2D numpy array but received 1D numpy array");
}

TEST(FileUtils, AtomicSaveReplacesOnlyOnSuccess) {
  test::TempDir dir;
  std::string path = dir.file("model.bin");
  saveFileAtomically(path, [](std::ostream& out) { out << "first version"; });
  EXPECT_EQ(readFile(path), "first version");

  // A writer that fails halfway leaves the old file untouched and no temporary file behind.
  EXPECT_THROW(saveFileAtomically(path,
                                  [](std::ostream& out) {
                                    out << "half of the second";
                                    throw std::runtime_error("writer failed");
                                  }),
               std::runtime_error);
  EXPECT_EQ(readFile(path), "first version");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);

  saveFileAtomically(path, [](std::ostream& out) { out << "second"; });
  EXPECT_EQ(readFile(path), "second");

  test::expectThrowsMessage<std::runtime_error>(
      [&] { saveFileAtomically(dir.file("missing/x.bin"), [](std::ostream&) {}); },
      "Unable to open output file '" + dir.file("missing/x.bin") + "'");
}

}  // namespace lumora
