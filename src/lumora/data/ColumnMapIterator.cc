#include "lumora/data/ColumnMapIterator.h"

#include <fmt/format.h>
#include <omp.h>

#include <utility>

#include "lumora/data/ValueColumn.h"
#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/module/Check.h"
#include "lumora/module/parallel.h"

namespace lumora::data {

ColumnMapIterator::ColumnMapIterator(dataset::DataSourcePtr source, char delimiter,
                                     uint64_t rows_per_load)
    : source_(std::move(source)), delimiter_(delimiter), rows_per_load_(rows_per_load) {
  LUMORA_CHECK_ARG(source_ != nullptr, "ColumnMapIterator needs a data source, not None.");
  // A file source answers a request for 0 lines with nothing, which would end every iteration.
  LUMORA_CHECK_ARG(rows_per_load_ > 0, "rows_per_load must be positive.");
  source_->restart();
  std::optional<std::string> header_line = source_->nextLine();
  LUMORA_CHECK_ARG(header_line.has_value(), "DataSource was found to be empty.");
  header_ = dataset::parseCsvLine(*header_line, delimiter_);
}

std::optional<ColumnMap> ColumnMapIterator::next() {
  std::optional<std::vector<std::string>> lines = source_->nextBatch(rows_per_load_);
  // A native source may answer the end with an empty batch; a Python source that does is refused
  // where its answer is read.
  if (!lines || lines->empty()) {
    return std::nullopt;
  }

  const size_t num_columns = header_.size();
  const size_t num_lines = lines->size();
  // The slots are made ahead so that the parsing loop can fill rows in any order; making them is
  // a pass over all the column storage, so it runs in parallel too.
  std::vector<std::vector<std::string>> values(num_columns);
  parallelFor(0, static_cast<int64_t>(num_columns),
              [&](int64_t j) { values[j].resize(num_lines); });
  // One reusable cell buffer per thread: parsing then allocates only for cells too long for the
  // small-string buffer, and those are moved, not copied, into the columns.
  std::vector<std::vector<std::string>> thread_cells(parallelForThreadCount());

  parallelFor(0, static_cast<int64_t>(num_lines), [&](int64_t i) {
    std::vector<std::string>& cells = thread_cells[parallelThreadIndex()];
    const std::string& line = (*lines)[i];
    dataset::parseCsvLine(line, delimiter_, cells);
    LUMORA_CHECK_ARG(cells.size() == num_columns,
                     fmt::format("Expected {} columns. But received row '{}' with {} columns.",
                                 num_columns, line, cells.size()));
    for (size_t j = 0; j < num_columns; j++) {
      values[j][i] = std::move(cells[j]);
    }
  });

  ColumnMap::ColumnTable columns;
  for (size_t j = 0; j < num_columns; j++) {
    columns.insert_or_assign(header_[j], ValueColumn<std::string>::make(std::move(values[j])));
  }
  return ColumnMap(std::move(columns));
}

}  // namespace lumora::data
