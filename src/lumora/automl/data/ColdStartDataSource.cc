#include "lumora/automl/data/ColdStartDataSource.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace lumora::dataset::cold_start {

ColdStartDataSource::ColdStartDataSource(std::vector<std::string> label_values,
                                         std::vector<std::string> text_values,
                                         std::string text_column_name,
                                         std::string label_column_name, char delimiter,
                                         std::string resource_name)
    : label_values_(std::move(label_values)),
      text_values_(std::move(text_values)),
      text_column_name_(std::move(text_column_name)),
      label_column_name_(std::move(label_column_name)),
      delimiter_(delimiter),
      resource_name_(std::move(resource_name)) {
  if (label_values_.size() != text_values_.size()) {
    throw std::invalid_argument("ColdStartDataSource expects as many labels as texts.");
  }
  pending_header_ = headerLine();
}

std::string ColdStartDataSource::headerLine() const {
  return label_column_name_ + delimiter_ + text_column_name_;
}

std::optional<std::string> ColdStartDataSource::nextLine() {
  if (pending_header_) {
    std::string header = std::move(*pending_header_);
    pending_header_.reset();
    return header;
  }
  if (next_row_ == text_values_.size()) {
    return std::nullopt;
  }
  const uint64_t row = next_row_++;
  return label_values_[row] + delimiter_ + text_values_[row];
}

std::optional<std::vector<std::string>> ColdStartDataSource::nextBatch(size_t target_batch_size) {
  std::vector<std::string> lines;
  lines.reserve(std::min<size_t>(target_batch_size, text_values_.size() - next_row_ + 1));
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
