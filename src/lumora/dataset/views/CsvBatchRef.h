#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumora/dataset/views/ColumnarInputBatch.h"
#include "lumora/dataset/views/CsvSampleRef.h"

namespace lumora::dataset {

/**
 * A batch view over raw CSV lines. Each line is parsed with `parseCsvLine` on its first access
 * and cached; lines never accessed are never parsed.
 *
 * The cache has one slot per line, sized once by the constructor and never resized, so threads
 * that access different indices need no lock. `lines` is not copied and must outlive the view.
 */
class CsvBatchRef final : public ColumnarInputBatch {
 public:
  /**
   * @param lines                the raw lines, one row each (not owned)
   * @param delimiter            passed to `parseCsvLine`
   * @param expected_num_columns when present, every row must have exactly this many cells
   */
  CsvBatchRef(const std::vector<std::string>& lines, char delimiter,
              std::optional<uint32_t> expected_num_columns);

  /**
   * The parsed row `index`.
   * @throws std::invalid_argument for an index past the end, the parser's errors, and "Expected
   *         <e> columns in each row of the dataset. Found row with <n> columns:" followed by each
   *         cell as a space and the cell in double quotes; a failed row stays unparsed, so every
   *         access fails again.
   */
  ColumnarInputSample& at(uint32_t index) override;

  uint32_t size() const override { return static_cast<uint32_t>(lines_.size()); }

 private:
  const std::vector<std::string>& lines_;
  std::vector<std::optional<CsvSampleRef>> rows_;
  char delimiter_;
  std::optional<uint32_t> expected_num_columns_;
};

}  // namespace lumora::dataset
