#pragma once

#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace lumora::automl::cold_start {

/**
 * What cold-start preparation needs to know of a trained model: the name of its target column in
 * a cold-start table and, for a multi-label target, the character between the labels of one
 * cell. Immutable and shared; picklable so that preparation can run in another process than the
 * model.
 *
 * Saved form (a binary archive without version stamp or type name): one byte, 1 when there is
 * no label delimiter and 0 when there is one; the delimiter byte when present; the label column
 * name (u64 length, bytes).
 */
class ColdStartMetaData {
 public:
  ColdStartMetaData(std::optional<char> label_delimiter, std::string label_column_name);

  static std::shared_ptr<ColdStartMetaData> make(std::optional<char> label_delimiter,
                                                 std::string label_column_name);

  const std::optional<char>& labelDelimiter() const { return label_delimiter_; }
  const std::string& labelColumnName() const { return label_column_name_; }

  /// Writes the saved form and nothing else.
  void save(std::ostream& out) const;

  /**
   * Reads a saved form.
   * @throws std::runtime_error for a flag byte other than 0 or 1, a name length beyond the bytes
   *         left, or a truncated input
   */
  static std::shared_ptr<ColdStartMetaData> load(std::istream& in);

 private:
  std::optional<char> label_delimiter_;
  std::string label_column_name_;
};

using ColdStartMetaDataPtr = std::shared_ptr<ColdStartMetaData>;

}  // namespace lumora::automl::cold_start
