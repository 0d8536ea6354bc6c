#include "lumora/automl/data/ColdStartDataSource.h"

#include <algorithm>
#include <utility>

#include "lumora/data/ColumnMap.h"

namespace lumora::dataset::cold_start {

ColdStartDataSource::ColdStartDataSource(const data::ColumnMap& columns,
                                         std::string text_column_name,
                                         std::string label_column_name, char delimiter,
                                         std::string resource_name)
    : text_column_(columns.getValueColumn<std::string>(text_column_name)),
      label_column_(columns.getValueColumn<std::string>(label_column_name)),
      text_column_name_(std::move(text_column_name)),
      label_column_name_(std::move(label_column_name)),
      delimiter_(delimiter),
      pending_header_(headerLine()),
      resource_name_(std::move(resource_name)) {}

std::shared_ptr<ColdStartDataSource> ColdStartDataSource::make(const data::ColumnMap& columns,
                                                               std::string text_column_name,
                                                               std::string label_column_name,
                                                               char delimiter,
                                                               std::string resource_name) {
  return std::make_shared<ColdStartDataSource>(columns, std::move(text_column_name),
                                               std::move(label_column_name), delimiter,
                                               std::move(resource_name));
}

void ColdStartDataSource::appendField(std::string& line, std::string_view field) const {
  // Read back by the CSV parser: a delimiter would split the field, a line break would end the
  // record (and a trailing CR is stripped), and a leading quote would open a quoted cell that
  // swallows the lines after it. Inner quotes of any other field read back as they are.
  // This runs for every field of every line: one branch-free pass that the compiler vectorises.
  const char delimiter = delimiter_;
  bool needs_quotes = !field.empty() && field.front() == '"';
  for (char c : field) {
    needs_quotes |= (c == delimiter) | (c == '\n') | (c == '\r');
  }
  if (!needs_quotes) {
    line.append(field);
    return;
  }
  line.reserve(line.size() + field.size() + 2 +
               static_cast<size_t>(std::count(field.begin(), field.end(), '"')));
  line.push_back('"');
  size_t start = 0;
  for (size_t quote = field.find('"'); quote != std::string_view::npos;
       quote = field.find('"', start)) {
    line.append(field.substr(start, quote + 1 - start));
    line.push_back('"');
    start = quote + 1;
  }
  line.append(field.substr(start));
  line.push_back('"');
}

std::string ColdStartDataSource::headerLine() const {
  std::string line;
  line.reserve(label_column_name_.size() + text_column_name_.size() + 1);
  appendField(line, label_column_name_);
  line.push_back(delimiter_);
  appendField(line, text_column_name_);
  return line;
}

std::string ColdStartDataSource::rowLine(uint64_t row) const {
  const std::string& label = label_column_->value(row);
  const std::string& text = text_column_->value(row);
  std::string line;
  line.reserve(label.size() + text.size() + 1);
  appendField(line, label);
  line.push_back(delimiter_);
  appendField(line, text);
  return line;
}

std::optional<std::string> ColdStartDataSource::nextLine() {
  if (pending_header_) {
    std::string header = std::move(*pending_header_);
    pending_header_.reset();
    return header;
  }
  if (next_row_ == text_column_->numRows()) {
    return std::nullopt;
  }
  return rowLine(next_row_++);
}

std::optional<std::vector<std::string>> ColdStartDataSource::nextBatch(size_t target_batch_size) {
  const size_t num_headers = pending_header_ && target_batch_size > 0 ? 1 : 0;
  const uint64_t num_rows =
      std::min<uint64_t>(target_batch_size - num_headers, text_column_->numRows() - next_row_);
  if (num_headers + num_rows == 0) {
    return std::nullopt;
  }
  std::vector<std::string> lines(num_headers + num_rows);
  // On the calling thread: a chunk of lines costs less than waking the OpenMP threads for it
  // whenever the machine is busy, and a loader already runs one parallel region per chunk. The
  // phrases were shuffled, so their bytes lie scattered in memory: the texts a few rows ahead
  // are fetched while the current line is built.
  constexpr uint64_t kPrefetchDistance = 8;
  for (uint64_t i = 0; i < num_rows; i++) {
    if (i + kPrefetchDistance < num_rows) {
      __builtin_prefetch(text_column_->value(next_row_ + i + kPrefetchDistance).data());
    }
    lines[num_headers + i] = rowLine(next_row_ + i);
  }
  if (num_headers > 0) {
    lines.front() = std::move(*pending_header_);
    pending_header_.reset();
  }
  next_row_ += num_rows;
  return lines;
}

void ColdStartDataSource::restart() {
  pending_header_ = headerLine();
  next_row_ = 0;
}

}  // namespace lumora::dataset::cold_start
