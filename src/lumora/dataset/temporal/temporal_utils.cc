/*
 * Maps granularity codes and names to fixed numbers through a switch and chains of comparisons. It
 * converts a parsed date to seconds through Time and formats a broken-down date as text. It also
 * picks the columns that keep ordinary features by removing tracked columns and then adding
 * tracking keys.
 */
#include "lumora/dataset/temporal/temporal_utils.h"

#include <fmt/format.h>

#include <stdexcept>

#include "lumora/dataset/temporal/Time.h"
#include "lumora/module/text.h"

namespace lumora::dataset {

uint32_t trackingGranularitySeconds(uint32_t granularity) {
  switch (granularity) {
    case 0:
      // 86400 seconds is one day; the weekly, biweekly and monthly periods are 7, 14 and 30 of
      // them.
      return 86400;
    case 1:
      return 604800;
    case 2:
      return 1209600;
    case 3:
      return 2592000;
    default:
      throw std::invalid_argument("Invalid quanitity tracking granularity.");
  }
}

uint32_t numericalGranularityFromString(const std::string& granularity) {
  // Lowering the case once lets each name match in any case; "XL" and "ExtraLarge" both give 3000.
  // The error message still quotes the name as given.
  std::string lowered = text::lower(granularity);
  if (lowered == "xs" || lowered == "extrasmall") {
    return 10;
  }
  if (lowered == "s" || lowered == "small") {
    return 75;
  }
  if (lowered == "m" || lowered == "medium") {
    return 300;
  }
  if (lowered == "l" || lowered == "large") {
    return 1000;
  }
  if (lowered == "xl" || lowered == "extralarge") {
    return 3000;
  }
  throw std::invalid_argument(
      fmt::format("Invalid numerical granularity \"{}\". Choose one of \"extrasmall\"/\"xs\", "
                  "\"small\"/\"s\", \"medium\"/\"m\", \"large\"/\"l\", or \"extralarge\"/\"xl\".",
                  granularity));
}

int64_t dateToSeconds(const Time& time) {
  // The same day count as the date block, so both agree on every parsed date.
  return time.secondsSinceEpoch();
}

std::string formatDate(const std::tm& time) {
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets. For example, tm_year 124,
  // tm_mon 2 and tm_mday 5 give "2024-03-05".
  return fmt::format("{}-{:02}-{:02}", time.tm_year + 1900, time.tm_mon + 1, time.tm_mday);
}

std::unordered_set<std::string> nonTemporalColumns(
    const std::vector<std::string>& column_names,
    const std::unordered_map<std::string, std::vector<std::string>>& tracked_columns) {
  // Duplicate names in column_names collapse into one entry of the set.
  std::unordered_set<std::string> columns(column_names.begin(), column_names.end());
  for (const auto& [key, tracked] : tracked_columns) {
    for (const std::string& column : tracked) {
      columns.erase(column);
    }
  }
  // Keys are added after every removal: a tracking key keeps its features even when another
  // relationship tracks it.
  for (const auto& [key, tracked] : tracked_columns) {
    // Example: columns {a, b, c} with tracked {a: [b], b: [c]}. The removals leave {a}, and the
    // keys then add b, giving {a, b}.
    columns.insert(key);
  }
  return columns;
}

}  // namespace lumora::dataset
