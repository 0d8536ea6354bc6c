#include "lumora/dataset/sources/CsvDataSource.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "lumora/dataset/sources/CsvParserState.h"
#include "lumora/module/text.h"

namespace lumora::dataset {

namespace {

// As in FileDataSource: the request size is the caller's, so only a bounded part is reserved.
constexpr size_t kMaxReservedLines = size_t{1} << 16;

}  // namespace

CsvDataSource::CsvDataSource(DataSourcePtr source, char delimiter)
    : source_(std::move(source)), delimiter_(delimiter) {}

std::shared_ptr<CsvDataSource> CsvDataSource::make(DataSourcePtr source, char delimiter) {
  return std::make_shared<CsvDataSource>(std::move(source), delimiter);
}

std::optional<std::string> CsvDataSource::nextLine() {
  // A fresh tracker per record: the source keeps no state of its own between calls.
  CsvParserState tracker(delimiter_);
  std::vector<std::string> pending;
  std::optional<std::string> line = source_->nextLine();
  while (line) {
    // Only a quote opens a quoted cell, so a non-empty line without one is a whole record; the
    // memchr scan keeps the common case off the byte-by-byte tracker (this is every record of
    // every factory loader).
    if (pending.empty() && !line->empty() && line->find('"') == std::string::npos) {
      return line;
    }
    for (char c : *line) {
      tracker.transition(c);
    }
    pending.push_back(std::move(*line));
    if (tracker.inQuotes() || (pending.size() == 1 && pending.front().empty())) {
      if (!tracker.inQuotes()) {
        pending.clear();  // empty lines between records are skipped
      }
      line = source_->nextLine();
      continue;
    }
    break;
  }
  if (tracker.inQuotes()) {
    throw std::invalid_argument("Reached EOF without closing quoted column.");
  }
  if (pending.empty()) {
    return std::nullopt;
  }
  if (pending.size() == 1) {
    return std::move(pending.front());
  }
  return text::join(pending, "\n");
}

std::optional<std::vector<std::string>> CsvDataSource::nextBatch(size_t target_batch_size) {
  std::vector<std::string> records;
  records.reserve(std::min(target_batch_size, kMaxReservedLines));
  while (records.size() < target_batch_size) {
    std::optional<std::string> record = nextLine();
    if (!record) {
      break;
    }
    records.push_back(std::move(*record));
  }
  if (records.empty()) {
    return std::nullopt;
  }
  return records;
}

}  // namespace lumora::dataset
