#pragma once

#include <string>

namespace lumora::tarn {

/// Writes `message`, a newline and an end of line to standard output, then logs it at info level.
void printAndLog(const std::string& message);

/**
 * The last value recorded under `name` in `history`.
 * @throws std::invalid_argument `missing_message` when there is none
 */
template <class History>
double lastValue(const History& history, const std::string& name,
                 const std::string& missing_message);

}  // namespace lumora::tarn
