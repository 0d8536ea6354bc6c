#include "lumora/module/file_utils.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <streambuf>

namespace lumora {

void checkPath(const std::string& path) {
  size_t nul = path.find('\0');
  if (nul == std::string::npos) {
    return;
  }
  std::string shown = path;
  for (; nul != std::string::npos; nul = shown.find('\0', nul + 2)) {
    shown.replace(nul, 1, "\\0");
  }
  throw std::invalid_argument("Invalid path '" + shown + "': a path cannot contain a NUL byte.");
}

std::ifstream openInputFile(const std::string& path, std::ios_base::openmode mode) {
  checkPath(path);
  std::ifstream file;
  // A directory opens as a stream on this platform, then fails every read like an empty file.
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    file.open(path, mode | std::ios_base::in);
  }
  if (!file.good() || !file.is_open()) {
    throw std::runtime_error("Unable to open input file '" + path + "'");
  }
  return file;
}

std::ofstream openOutputFile(const std::string& path, std::ios_base::openmode mode) {
  checkPath(path);
  std::ofstream file;
  file.open(path, mode | std::ios_base::out);
  if (!file.good() || !file.is_open()) {
    throw std::runtime_error("Unable to open output file '" + path + "'");
  }
  return file;
}

namespace {

std::runtime_error openError(const std::string& path) {
  return std::runtime_error("Unable to open output file '" + path + "'");
}

std::runtime_error writeError(const std::string& path) {
  return std::runtime_error("Unable to write output file '" + path + "'");
}

/**
 * An output buffer over a file descriptor that it does not own, so that the caller can flush the
 * file to the disk before it renames it. It remembers a failed write: a writer may turn the
 * stream's failure into an exception of its own, and the save still reports it as a write error.
 */
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd), buffer_(kBufferSize) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }

  bool failed() const { return failed_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!drain()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override {
    // An empty array may come with no data pointer at all.
    if (size <= 0) {
      return 0;
    }
    if (size > epptr() - pptr()) {
      if (!drain()) {
        return 0;
      }
      // Large blocks (parameter arrays) go straight to the file instead of through the buffer.
      if (size >= static_cast<std::streamsize>(buffer_.size())) {
        return writeAll(data, static_cast<size_t>(size)) ? size : 0;
      }
    }
    std::memcpy(pptr(), data, static_cast<size_t>(size));
    pbump(static_cast<int>(size));
    return size;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  static constexpr size_t kBufferSize = size_t{1} << 16;

  bool drain() {
    bool written = writeAll(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return written;
  }

  bool writeAll(const char* data, size_t size) {
    while (size > 0 && !failed_) {
      ssize_t written = ::write(fd_, data, size);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        failed_ = true;
        break;
      }
      data += written;
      size -= static_cast<size_t>(written);
    }
    return !failed_;
  }

  int fd_;
  std::vector<char> buffer_;
  bool failed_ = false;
};

/** Runs `write` into the open descriptor `fd` and flushes it; throws the write error on failure. */
void writeThrough(int fd, const std::function<void(std::ostream&)>& write,
                  const std::string& path) {
  DescriptorBuffer buffer(fd);
  std::ostream out(&buffer);
  try {
    write(out);
  } catch (...) {
    if (buffer.failed()) {
      throw writeError(path);
    }
    throw;
  }
  out.flush();
  if (!out.good() || buffer.failed()) {
    throw writeError(path);
  }
}

/// The kernel's own limit on the links followed in one path lookup.
constexpr int kMaxLinks = 40;

/**
 * Follows `path` while it names a symbolic link and returns the path of what the last link names,
 * with its status in `status` (false when nothing lies there: a new file or a dangling link). A
 * relative link is read from the folder that holds it, as the kernel reads it.
 */
std::string followLinks(const std::string& path, struct stat& status, bool& exists) {
  std::string current = path;
  for (int followed = 0;; followed++) {
    if (::lstat(current.c_str(), &status) != 0) {
      // Absent, or not reachable: creating the file reports the reason.
      exists = false;
      return current;
    }
    if (!S_ISLNK(status.st_mode)) {
      exists = true;
      return current;
    }
    std::error_code error;
    std::filesystem::path link = std::filesystem::read_symlink(current, error);
    if (error || followed == kMaxLinks) {
      throw openError(path);
    }
    current = link.is_absolute() ? link.string()
                                 : (std::filesystem::path(current).parent_path() / link).string();
  }
}

/**
 * Writes what is not a regular file (a pipe, a device) in place: replacing it would cut off its
 * reader or turn a device node into a file.
 */
void saveDirectly(const std::string& path, const std::string& target,
                  const std::function<void(std::ostream&)>& write) {
  int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    throw openError(path);
  }
  try {
    writeThrough(fd, write, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) {
    throw writeError(path);
  }
}

/// Makes a finished rename durable; a folder that cannot be flushed leaves the save as it is.
void syncFolder(const std::string& target) {
  std::string folder = std::filesystem::path(target).parent_path().string();
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

void saveFileAtomically(const std::string& path, const std::function<void(std::ostream&)>& write,
                        std::ios_base::openmode /*mode*/) {
  checkPath(path);
  struct stat status {};
  bool exists = false;
  std::string target = followLinks(path, status, exists);
  if (exists && S_ISDIR(status.st_mode)) {
    throw openError(path);
  }
  if (exists && !S_ISREG(status.st_mode)) {
    saveDirectly(path, target, write);
    return;
  }

  // Beside the file that the path names, so that the rename never crosses file systems and
  // replaces that file, not a link to it.
  static std::atomic<uint64_t> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    temporary = fmt::format("{}.tmp-{}-{}", target, ::getpid(), counter++);
    // A file that is replaced stays private until it has its predecessor's permission bits; a
    // new one gets the default mode.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    throw openError(path);
  }
  try {
    if (exists) {
      // A file system without permission bits refuses this; the save goes on regardless.
      (void)::fchmod(fd, status.st_mode & 07777);
    }
    writeThrough(fd, write, path);
    // On the disk before the rename: a crash must never leave an empty file in place of the old.
    if (::fsync(fd) != 0 && errno != EINVAL) {
      throw writeError(path);
    }
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
      throw writeError(path);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
      throw openError(path);
    }
  } catch (...) {
    if (fd >= 0) {
      ::close(fd);
    }
    ::unlink(temporary.c_str());
    throw;
  }
  syncFolder(target);
}

void checkNumpyArrayShape(const std::vector<uint32_t>& expected, std::span<const int64_t> shape) {
  if (shape.size() != expected.size()) {
    throw std::invalid_argument(fmt::format("Expected {}D numpy array but received {}D numpy array",
                                            expected.size(), shape.size()));
  }
  for (size_t axis = 0; axis < expected.size(); axis++) {
    if (shape[axis] != static_cast<int64_t>(expected[axis])) {
      throw std::invalid_argument(
          fmt::format("Expected dimension {} to be {} but received dimension {}", axis,
                      expected[axis], shape[axis]));
    }
  }
}

}  // namespace lumora
