#pragma once

#include <string>

/** Messages that more than one place of the AutoML data layer throws. */
namespace lumora::automl::data::error_msg {

/// A temporal relationship names a column that the data types do not have.
inline std::string trackedColumnNotFound(const std::string& column) {
  return "The tracked column '" + column + "' is not found in data_types.";
}

/// A size that an argument or option sets, and that a layer or a label block cannot have as 0.
inline std::string sizeBelowOne(const std::string& name) { return name + " must be at least 1."; }

}  // namespace lumora::automl::data::error_msg
