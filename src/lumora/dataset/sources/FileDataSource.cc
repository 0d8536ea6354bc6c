#include "lumora/dataset/sources/FileDataSource.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lumora/module/file_utils.h"

namespace lumora::dataset {

namespace {

// A caller may ask for any number of lines (Python passes a u64); the list grows past this on
// its own, so an absurd request cannot allocate up front.
constexpr size_t kMaxReservedLines = size_t{1} << 16;

}  // namespace

FileDataSource::FileDataSource(std::string filename)
    : stream_(openInputFile(filename, std::ios_base::binary)),
      filename_(std::move(filename)),
      buffer_(kBufferBytes) {}

std::shared_ptr<FileDataSource> FileDataSource::make(std::string filename) {
  return std::make_shared<FileDataSource>(std::move(filename));
}

bool FileDataSource::refill() {
  if (stream_done_) {
    return false;
  }
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) {
    // One line fills the whole buffer: make room for the rest of it.
    buffer_.resize(buffer_.size() * 2);
  }
  // Reads this large bypass the stream's own small buffer and land directly in ours.
  stream_.read(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
  const auto num_read = static_cast<size_t>(stream_.gcount());
  end_ += num_read;
  if (!stream_) {
    // End of file, or a read error, which ends the data the same way.
    stream_done_ = true;
  }
  return num_read > 0;
}

bool FileDataSource::readLine(std::string_view& line) {
  if (at_end_) {
    return false;
  }
  size_t search_from = begin_;
  while (true) {
    const void* newline = std::memchr(buffer_.data() + search_from, '\n', end_ - search_from);
    if (newline != nullptr) {
      const size_t position = static_cast<const char*>(newline) - buffer_.data();
      line = std::string_view(buffer_.data() + begin_, position - begin_);
      begin_ = position + 1;
      return true;
    }
    const size_t num_scanned = end_ - begin_;
    if (!refill()) {
      if (end_ > begin_) {
        // The last line of a file that does not end with a newline.
        line = std::string_view(buffer_.data() + begin_, end_ - begin_);
        begin_ = end_;
        return true;
      }
      at_end_ = true;
      return false;
    }
    search_from = begin_ + num_scanned;
  }
}

std::optional<std::vector<std::string>> FileDataSource::nextBatch(size_t target_batch_size) {
  if (at_end_ || target_batch_size == 0) {
    return std::nullopt;
  }
  std::vector<std::string> lines;
  lines.reserve(std::min(target_batch_size, kMaxReservedLines));
  std::string_view line;
  while (lines.size() < target_batch_size && readLine(line)) {
    if (!line.empty()) {
      lines.emplace_back(line);
    }
  }
  if (lines.empty()) {
    return std::nullopt;
  }
  return lines;
}

std::optional<std::string> FileDataSource::nextLine() {
  std::string_view line;
  if (!readLine(line)) {
    return std::nullopt;
  }
  return std::string(line);
}

void FileDataSource::restart() {
  stream_.clear();
  stream_.seekg(0);
  begin_ = 0;
  end_ = 0;
  stream_done_ = false;
  at_end_ = false;
}

}  // namespace lumora::dataset
