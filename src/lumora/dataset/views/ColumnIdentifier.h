#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumora::dataset {

class HeaderColumnMap;

/**
 * Names one column of a row: by number (CSV rows), by name (dictionary rows), or both once a
 * name was resolved against a CSV header. Blocks keep one per column they read and save it as a
 * member.
 *
 * Saved form (binary archive): the number as an optional u32 (byte 1 when absent; byte 0 then
 * the u32), then the name as an optional string (byte 1 when absent; byte 0, the u64 length and
 * the bytes). Loading checks the name's length against the bytes left.
 *
 * Not synchronised: resolve identifiers before featurizing in parallel, then only read them.
 */
class ColumnIdentifier {
 public:
  /// Neither number nor name; what a loaded identifier starts from.
  ColumnIdentifier() = default;

  /// A column addressed by number. Implicit so that a block can take a plain column number.
  ColumnIdentifier(uint32_t column_number);  // NOLINT(google-explicit-constructor)

  /// A column addressed by name. Implicit so that a block can take a plain column name.
  ColumnIdentifier(std::string column_name);  // NOLINT(google-explicit-constructor)

  bool hasColumnNumber() const { return column_number_.has_value(); }
  bool hasColumnName() const { return column_name_.has_value(); }

  /// @throws std::runtime_error when the identifier has no number.
  uint32_t columnNumber() const;

  /// @throws std::runtime_error when the identifier has no name.
  const std::string& columnName() const;

  /**
   * True when both have a number or both lack one, and both have a name or both lack one. Only
   * the presence is compared, never the values.
   */
  bool consistentWith(const ColumnIdentifier& other) const;

  /**
   * Sets the number to the position of the name in `header` (replacing any number). Does
   * nothing for an identifier without a name.
   * @throws std::runtime_error when the name is not in the header.
   */
  void updateColumnNumber(const HeaderColumnMap& header);

  bool operator==(const ColumnIdentifier& other) const = default;

  /// Binary-archive persistence; instantiated for cereal's binary archives.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  std::optional<uint32_t> column_number_;
  std::optional<std::string> column_name_;
};

}  // namespace lumora::dataset
