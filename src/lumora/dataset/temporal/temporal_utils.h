#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/**
 * Small shared pieces of temporal and tabular featurization: period lengths of the tracking
 * granularities, bin counts of the numerical granularities, the day arithmetic of parsed dates
 * and the rule that picks the columns receiving ordinary features. Stateless; safe from any
 * thread.
 */
namespace lumora::dataset {

class Time;

/// Format of every timestamp cell that the temporal blocks read.
inline constexpr const char* kTemporalDateFormat = "%Y-%m-%d";

/**
 * Seconds per period of a tracking granularity code: 0 daily 86400, 1 weekly 604800, 2 biweekly
 * 1209600, 3 monthly (30 days) 2592000.
 * @throws std::invalid_argument "Invalid quanitity tracking granularity." for any other code.
 */
uint32_t trackingGranularitySeconds(uint32_t granularity);

/**
 * Bin count of a numerical granularity, matched case-insensitively: "xs"/"extrasmall" 10,
 * "s"/"small" 75, "m"/"medium" 300, "l"/"large" 1000, "xl"/"extralarge" 3000.
 * @throws std::invalid_argument naming `granularity` as given for anything else.
 */
uint32_t numericalGranularityFromString(const std::string& granularity);

/**
 * Seconds from 1970-01-01 to midnight of the date of `time` (negative before 1970), with a leap
 * year every fourth year. Time of day is ignored.
 */
int64_t dateToSeconds(const Time& time);

/// "<year>-<MM>-<DD>" of a broken-down time; the year unpadded, month and day on two digits.
std::string formatDate(const std::tm& time);

/**
 * The columns that receive ordinary (non-temporal) features: every name of `column_names`, minus
 * every tracked column of `tracked_columns` (tracking key → tracked column names), plus every
 * tracking key.
 */
std::unordered_set<std::string> nonTemporalColumns(
    const std::vector<std::string>& column_names,
    const std::unordered_map<std::string, std::vector<std::string>>& tracked_columns);

}  // namespace lumora::dataset
