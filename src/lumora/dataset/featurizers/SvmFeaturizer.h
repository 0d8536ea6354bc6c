#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lumora/dataset/featurizers/Featurizer.h"

namespace lumora::dataset {

/**
 * Reads the sparse SVM text format into a data dataset and a label dataset. A line holds labels
 * separated by commas, one separator (tab or space), then index:value pairs separated by tabs or
 * spaces, for example "1,5 3:0.5 10:1.0". Labels and indices are unsigned 32-bit integers,
 * values finite floats; any other text in their place is refused. Parsing never reads past the
 * end of a line, and a CR ends the pairs like an LF.
 *
 * Takes no header and keeps no state between calls; not saveable.
 */
class SvmFeaturizer final : public Featurizer {
 public:
  /**
   * @param softmax_for_multiclass when set, a line's labels each get 1 / (number of labels),
   *                               else 1.0
   */
  explicit SvmFeaturizer(bool softmax_for_multiclass = true);

  static std::shared_ptr<SvmFeaturizer> make(bool softmax_for_multiclass = true);

  /**
   * Parses the lines in parallel (OpenMP, static schedule). A lone CR (the blank line of a
   * file with CR LF endings) makes no sample, as a blank LF line never reaches a featurizer.
   * @return {data batch, label batch}; two empty batches for no lines
   * @throws MalformedLine for the first line that `parseLine` refuses, at its position in `lines`
   */
  std::vector<TarnBatch> featurize(const std::vector<std::string>& lines) final;

  bool expectsHeader() const final { return false; }

  /// Does nothing: the format has no header.
  void processHeader(const std::string& header) final {}

  uint32_t getNumDatasets() const final { return 2; }

  /**
   * One line, with or without its line ending: {data vector, label vector}, both sparse.
   * @throws MalformedLine (index 0) for a label or index that is no unsigned 32-bit integer, a
   *         pair without its colon, or a value that is no finite number; the message names the
   *         line and the field's text
   */
  std::pair<TarnVector, TarnVector> parseLine(const std::string& line) const;

 private:
  bool softmax_for_multiclass_;
};

}  // namespace lumora::dataset
