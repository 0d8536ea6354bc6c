#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora::dataset {

/**
 * `line` without one trailing line ending: a final CR LF, else a final CR or LF. The view
 * points into `line`.
 */
std::string_view stripLineEnding(std::string_view line);

/**
 * Splits one delimited line into cells (the one splitter of the library, also used for headers
 * and multi-valued cells).
 *
 * One trailing line ending is stripped first. A cell may be wrapped in double quotes to hold the
 * delimiter or a newline; the outer quotes of a well-formed quoted cell are removed and nothing
 * inside is unescaped (a doubled quote stays doubled, a backslash stays). A quoted cell that is
 * malformed (text after its closing quote, or still open at the end of the line) is split again
 * at the first delimiter inside it, as if its opening quote were ordinary. Never returns an empty
 * list: an empty line gives one empty cell.
 *
 * Pure and thread-safe.
 * @throws std::invalid_argument for a bad delimiter (see `validateCsvDelimiter`), and "Found
 *         unexpected unquoted newline in: \"<line>\"" for an unquoted LF before the last
 *         character.
 */
std::vector<std::string> parseCsvLine(std::string_view line, char delimiter);

/**
 * The same cells written into `cells`, reusing its strings' storage: for hot loops, repeated
 * calls with one vector allocate only when a row has longer or more cells than any before. On a
 * throw the contents of `cells` are unspecified.
 */
void parseCsvLine(std::string_view line, char delimiter, std::vector<std::string>& cells);

}  // namespace lumora::dataset
