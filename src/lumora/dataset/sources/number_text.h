#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::dataset {

/**
 * Strict readers of the numbers that text formats hold, shared by the fixed-format featurizers
 * and the blocks that read ids or values from a cell. They read the whole text (blanks around
 * the number allowed) and give nullopt for anything else, so that text that is no number is
 * refused instead of turning into 0. No allocation.
 */

/**
 * `text` as a decimal integer from 0 to `max`: optional blanks, an optional sign, one or more
 * digits, optionally a point followed only by zeros ("3.0"), optional blanks. A minus is
 * allowed only on zero. nullopt for anything else, a negative number or one above `max`.
 */
std::optional<uint64_t> parseWholeNumber(std::string_view text, uint64_t max);

/**
 * `text` as an id or integer label that a cell names: a whole number from 0 to 4294967295 as
 * `parseWholeNumber` reads it. Read leniently, such text would name id 0 (or wrap) and mix its
 * rows with that id's.
 * @param field what the text is, for the message ("label", "node id", "neighbour id")
 * @throws MalformedLine (row 0: the featurizer's caller gives the row) "The <field> '<text>' is
 *         not an integer from 0 to 4294967295." for any other text
 */
uint32_t parseIdText(std::string_view text, const char* field);

/**
 * `text` as an f32 read the way strtof reads a number, except that all of it must be the
 * number (blanks around it allowed). nullopt for no number, trailing text, NaN, an infinity or
 * a value that overflows f32. A value that underflows reads as strtof gives it.
 */
std::optional<float> parseFiniteFloat(std::string_view text);

/**
 * `text` for quoting in an error message: a NUL byte would end the message early (an exception
 * message is read as a C string), so each shows as \x00. Other bytes are kept.
 */
std::string printableText(std::string_view text);

/// The C locale's blank characters (space, \t, \n, \v, \f, \r).
inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace lumora::dataset
