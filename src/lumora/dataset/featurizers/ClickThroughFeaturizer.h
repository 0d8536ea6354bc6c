#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lumora/dataset/featurizers/Featurizer.h"

namespace lumora::dataset {

/**
 * Reads click-through rows: a label, `num_dense_features` numeric cells, then categorical ids,
 * separated by the delimiter. Yields three datasets: dense features (each x as ln(x + 1), empty
 * cells 0), categorical ids (one sparse entry per remaining cell, an empty cell as (0, 0)) and
 * the label (one sparse entry of value 1).
 *
 * Takes no header and keeps no state between calls; not saveable.
 */
class ClickThroughFeaturizer final : public Featurizer {
 public:
  /**
   * @param num_dense_features       numeric cells after the label
   * @param max_categorical_features categorical cells a row may have; used only in messages
   * @param delimiter                cell delimiter, checked by the CSV parser on use
   */
  ClickThroughFeaturizer(uint32_t num_dense_features, uint32_t max_categorical_features,
                         char delimiter = '\t');

  static std::shared_ptr<ClickThroughFeaturizer> make(uint32_t num_dense_features,
                                                      uint32_t max_categorical_features,
                                                      char delimiter = '\t');

  /**
   * Parses the lines in order on the calling thread.
   * @return {dense batch, categorical batch, label batch}
   * @throws std::invalid_argument for a line that has no categorical cell (see `parseLine`)
   */
  std::vector<TarnBatch> featurize(const std::vector<std::string>& lines) final;

  bool expectsHeader() const final { return false; }

  /// Does nothing: the format has no header.
  void processHeader(const std::string& header) final {}

  uint32_t getNumDatasets() const final { return 3; }

  /**
   * One line: {label vector, categorical vector, dense vector}.
   * @throws std::invalid_argument "Expected at least <n> columns in click through dataset,
   *         received line with <m> columns." when the line has num_dense_features + 1 cells or
   *         fewer, where n = num_dense_features + max_categorical_features + 1; and the CSV
   *         parser's errors (a bad delimiter); MalformedLine for a label or categorical id
   *         that is no integer from 0 to 4294967295, or a dense cell that is no finite number
   *         greater than -1; the message names the line and the cell
   */
  std::tuple<TarnVector, TarnVector, TarnVector> parseLine(const std::string& line) const;

 private:
  /// `parseLine`, with a malformed line reported at `index` of the featurized lines.
  std::tuple<TarnVector, TarnVector, TarnVector> parseLineAt(const std::string& line,
                                                             size_t index) const;

  uint32_t num_dense_features_;
  uint64_t expected_num_columns_;  ///< only for the message; 64 bits so that it cannot wrap
  char delimiter_;
};

}  // namespace lumora::dataset
