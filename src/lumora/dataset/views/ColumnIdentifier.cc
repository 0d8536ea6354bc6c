/*
 * Stores a column as an optional number and an optional name; the accessors throw when the part
 * asked for is absent. updateColumnNumber fills in the number from a header by name. save and load
 * write each part as a presence byte (1 absent, 0 present), followed by the value when it is
 * present.
 */
#include "lumora/dataset/views/ColumnIdentifier.h"

#include <fmt/format.h>

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <utility>

#include "lumora/dataset/sources/HeaderColumnMap.h"
#include "lumora/module/archive_utils.h"

namespace lumora::dataset {

namespace {

/// Reads the presence byte of an optional field: 1 means absent, 0 present.
template <class Archive>
bool loadIsAbsent(Archive& archive, const char* field) {
  // Any byte other than 0 or 1 is treated as corruption rather than read as a flag.
  uint8_t absent = 0;
  archive(absent);
  if (absent > 1) {
    throw std::runtime_error(
        fmt::format("Corrupted ColumnIdentifier: invalid presence flag {} for {}.", absent, field));
  }
  return absent == 1;
}

}  // namespace

ColumnIdentifier::ColumnIdentifier(uint32_t column_number) : column_number_(column_number) {}

ColumnIdentifier::ColumnIdentifier(std::string column_name)
    : column_name_(std::move(column_name)) {}

uint32_t ColumnIdentifier::columnNumber() const {
  if (!column_number_) {
    throw std::runtime_error("Tried to get missing column number from ColumnIdentifier.");
  }
  return *column_number_;
}

const std::string& ColumnIdentifier::columnName() const {
  if (!column_name_) {
    throw std::runtime_error("Tried to get missing column name from ColumnIdentifier.");
  }
  return *column_name_;
}

bool ColumnIdentifier::consistentWith(const ColumnIdentifier& other) const {
  // Only presence is compared: numbers 3 and 7 are consistent, but a number-only and a name-only
  // identifier are not.
  return hasColumnNumber() == other.hasColumnNumber() && hasColumnName() == other.hasColumnName();
}

void ColumnIdentifier::updateColumnNumber(const HeaderColumnMap& header) {
  // A number-only identifier keeps its number.
  if (!column_name_) {
    return;
  }
  std::optional<uint32_t> position = header.find(*column_name_);
  if (!position) {
    throw std::runtime_error("Expected a column named '" + *column_name_ +
                             "' in header but could not find it.");
  }
  // Assigned only after the lookup succeeds, so a failed lookup leaves any earlier number as it
  // was.
  column_number_ = *position;
}

template <class Archive>
void ColumnIdentifier::save(Archive& archive) const {
  archive(static_cast<uint8_t>(column_number_ ? 0 : 1));
  if (column_number_) {
    archive(*column_number_);
  }
  archive(static_cast<uint8_t>(column_name_ ? 0 : 1));
  if (column_name_) {
    archive(*column_name_);
  }
}

template <class Archive>
void ColumnIdentifier::load(Archive& archive) {
  // Cleared first, so that a field absent from the archive does not keep a value from before the
  // load.
  column_number_.reset();
  column_name_.reset();
  if (!loadIsAbsent(archive, "column number")) {
    uint32_t number = 0;
    archive(number);
    column_number_ = number;
  }
  if (!loadIsAbsent(archive, "column name")) {
    std::string name;
    archive::loadString(archive, name, "ColumnIdentifier", "column name");
    column_name_ = std::move(name);
  }
}

// The templates are defined in this file, so only these two archive types link.
template void ColumnIdentifier::save(cereal::BinaryOutputArchive&) const;
template void ColumnIdentifier::load(cereal::BinaryInputArchive&);

}  // namespace lumora::dataset
