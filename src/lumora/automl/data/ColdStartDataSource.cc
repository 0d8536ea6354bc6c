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
  const char specials[] = {delimiter_, '\n', '\r'};
  bool needs_quotes = (!field.empty() && field.front() == '"') ||
                      field.find_first_of(std::string_view(specials, 3)) != std::string_view::npos;
  if (!needs_quotes) {
    line.append(field);
    return;
  }
  line.push_back('"');
  for (char c : field) {
    if (c == '"') {
      line.push_back('"');
    }
    line.push_back(c);
  }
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
  std::vector<std::string> lines;
  uint64_t rows_left = text_column_->numRows() - next_row_;
  lines.reserve(std::min<uint64_t>(target_batch_size, rows_left + 1));
  while (lines.size() < target_batch_size) {
    std::optional<std::string> line = nextLine();
    if (!line) {
      break;
    }
    lines.push_back(std::move(*line));
  }
  if (lines.empty()) {
    return std::nullopt;
  }
  return lines;
}

void ColdStartDataSource::restart() {
  pending_header_ = headerLine();
  next_row_ = 0;
}

}  // namespace lumora::dataset::cold_start
