/*
 * Exercises the file helpers, above all saveFileAtomically, which runs a writer callback on an
 * output stream for a path. Each case is built in a test::TempDir: plain files, chains of symbolic
 * links, restricted permission bits, a named pipe, a character device, and a file size limit
 * acting as a full file system. After each save the tests check the contents, the kind of node
 * left at the path, and the directory's entry count, which shows that no temporary file remains.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "TestUtils.h"
#include "lumora/module/file_utils.h"

namespace lumora {

namespace {

// Reads the whole file as bytes; on a named pipe it blocks until a writer has opened it and then
// closed it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Counts only the entries directly inside the folder, without recursing.
size_t countEntries(const std::string& folder) {
  return std::distance(std::filesystem::directory_iterator(folder),
                       std::filesystem::directory_iterator());
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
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
  // Dimensions are numbered from 0 in the message, so the mismatched second extent is dimension 1.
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
  // The old contents survive and model.bin is the only entry, so the partly written bytes went to
  // a temporary file that was removed.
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

TEST(FileUtils, SaveThroughLinksUpdatesWhatTheyName) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  writeFile(dir.file("v7.model"), "version 7");
  // A chain of a relative link and an absolute one, and a link whose file does not exist yet.
  fs::create_symlink("v7.model", dir.file("latest.model"));
  fs::create_symlink(dir.file("latest.model"), dir.file("current.model"));
  fs::create_symlink("v8.model", dir.file("next.model"));

  saveFileAtomically(dir.file("current.model"), [](std::ostream& out) { out << "version 8"; });
  saveFileAtomically(dir.file("next.model"), [](std::ostream& out) { out << "new"; });

  // The save follows the links to the file at their end and replaces that file, so each link stays
  // a link and v8.model is created through next.model.
  EXPECT_TRUE(fs::is_symlink(dir.file("current.model")));
  EXPECT_TRUE(fs::is_symlink(dir.file("latest.model")));
  EXPECT_TRUE(fs::is_symlink(dir.file("next.model")));
  EXPECT_EQ(readFile(dir.file("v7.model")), "version 8");
  EXPECT_EQ(readFile(dir.file("v8.model")), "new");
  // Five entries: the three links and the two model files.
  EXPECT_EQ(countEntries(dir.path()), 5);  // no temporary file left
}

TEST(FileUtils, SaveKeepsThePermissionBitsOfTheFileItReplaces) {
  test::TempDir dir;
  // The read-only 0444 is kept too; masking with 07777 drops the file type bits before comparing.
  for (mode_t mode : {0664, 0600, 0444}) {
    std::string path = dir.file(fmt::format("model-{:o}", mode));
    writeFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    saveFileAtomically(path, [](std::ostream& out) { out << "new"; });
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode);
    EXPECT_EQ(readFile(path), "new");
  }
}

TEST(FileUtils, SaveIntoANamedPipeFeedsItsReader) {
  test::TempDir dir;
  std::string pipe = dir.file("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string contents(300000, 'x');  // more than a pipe holds at once
  // A reader that never sees a writer stays blocked: it is left behind so the test fails
  // instead of hanging.
  auto read = std::make_shared<std::packaged_task<std::string()>>([pipe] { return readFile(pipe); });
  std::future<std::string> received = read->get_future();
  // The task is shared with the detached thread, so it stays alive even if the test returns first.
  std::thread([read] { (*read)(); }).detach();

  // The save writes into the pipe rather than replacing it with a regular file, and it can finish
  // only while the reader drains it.
  saveFileAtomically(pipe, [&](std::ostream& out) { out << contents; });

  ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(received.get(), contents);
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  EXPECT_EQ(countEntries(dir.path()), 1);
}

TEST(FileUtils, SaveOntoAFullDeviceRaisesAndKeepsTheDevice) {
  test::TempDir dir;
  // A node of the full device of our own, so that a save that replaced it would harm nothing;
  // without the right to make one, only an unprivileged user may try the system's.
  std::string device = dir.file("full");
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    if (::geteuid() == 0) {
      GTEST_SKIP() << "cannot make a device node";
    }
    device = "/dev/full";
  }
  test::expectThrowsMessage<std::runtime_error>(
      [&] { saveFileAtomically(device, [](std::ostream& out) { out << "model bytes"; }); },
      "Unable to write output file '" + device + "'");
  // The device was written through, not replaced, so it is still a character device after the
  // failed save.
  EXPECT_TRUE(std::filesystem::is_character_file(device));
}

TEST(FileUtils, SaveOntoAFullFileSystemKeepsTheEarlierFile) {
  test::TempDir dir;
  std::string path = dir.file("model.bin");
  writeFile(path, "earlier");
  // A file size limit fails the writes as a full file system would.
  struct rlimit old_limit {};
  // The old limit and signal handler are kept so that both can be restored after the save.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
  // process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  // 4096 bytes is far below the 1 MiB being written, so the writes fail partway.
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string large(1 << 20, 'x');
  std::string message;
  // The exception is caught here so that the limit and handler are restored before any check runs.
  try {
    saveFileAtomically(path, [&](std::ostream& out) { out << large; });
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(message, "Unable to write output file '" + path + "'");
  EXPECT_EQ(readFile(path), "earlier");
  EXPECT_EQ(countEntries(dir.path()), 1);
}

}  // namespace lumora
