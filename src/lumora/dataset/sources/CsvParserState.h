#pragma once

#include <array>
#include <cstdint>

namespace lumora::dataset {

/**
 * States of the CSV quote rules. The numbers are part of the contract: any other value is an
 * invalid state.
 */
enum class ParserState : uint8_t {
  NewLine = 1,            ///< start of the line, or just after an unquoted newline
  Delimiter = 2,          ///< just after an unquoted delimiter
  InQuotes = 3,           ///< inside a quoted cell: the opening quote or an ordinary character
  DelimiterInQuotes = 4,  ///< a delimiter inside a quoted cell
  Unquoted = 5,           ///< an ordinary character of an unquoted cell
  EscapeInQuotes = 6,     ///< a backslash inside a quoted cell
  EscapeUnquoted = 7,     ///< a backslash in an unquoted cell
  QuoteInQuotes = 8,      ///< a quote inside a quoted cell (closes it, or starts a doubled quote)
};

/// True for the three states inside an open quoted cell.
constexpr bool isQuotedState(ParserState state) {
  return state == ParserState::InQuotes || state == ParserState::DelimiterInQuotes ||
         state == ParserState::EscapeInQuotes;
}

namespace csv_detail {

/// Character classes of the transition table (columns).
enum CharClass : uint8_t { kDelimiterChar = 0, kNewlineChar, kQuoteChar, kEscapeChar, kOtherChar };

constexpr std::array<uint8_t, 256> makeCharClasses() {
  std::array<uint8_t, 256> classes{};
  for (uint8_t& c : classes) {
    c = kOtherChar;
  }
  classes['\n'] = kNewlineChar;
  classes['"'] = kQuoteChar;
  classes['\\'] = kEscapeChar;
  return classes;
}

/// Class of every byte except the delimiter, which the caller tests first.
inline constexpr std::array<uint8_t, 256> kCharClasses = makeCharClasses();

using S = ParserState;
/**
 * The transition table of the quote rules: kTransitions[state][class]. Row 0 is never used
 * (state values start at 1). `CsvParserState` steps through it byte by byte; `parseCsvLine`
 * follows the same table but skips runs of bytes that cannot change the state.
 */
inline constexpr ParserState kTransitions[9][5] = {
    {S::NewLine, S::NewLine, S::NewLine, S::NewLine, S::NewLine},
    /* NewLine */ {S::Delimiter, S::NewLine, S::InQuotes, S::EscapeUnquoted, S::Unquoted},
    /* Delimiter */ {S::Delimiter, S::NewLine, S::InQuotes, S::EscapeUnquoted, S::Unquoted},
    /* InQuotes */
    {S::DelimiterInQuotes, S::InQuotes, S::QuoteInQuotes, S::EscapeInQuotes, S::InQuotes},
    /* DelimiterInQuotes */
    {S::DelimiterInQuotes, S::InQuotes, S::QuoteInQuotes, S::EscapeInQuotes, S::InQuotes},
    /* Unquoted */ {S::Delimiter, S::NewLine, S::Unquoted, S::EscapeUnquoted, S::Unquoted},
    /* EscapeInQuotes */
    {S::DelimiterInQuotes, S::InQuotes, S::QuoteInQuotes, S::EscapeInQuotes, S::InQuotes},
    /* EscapeUnquoted */ {S::Delimiter, S::NewLine, S::Unquoted, S::EscapeUnquoted, S::Unquoted},
    /* QuoteInQuotes */ {S::Delimiter, S::NewLine, S::InQuotes, S::EscapeUnquoted, S::Unquoted},
};

}  // namespace csv_detail

/**
 * The next state after reading `c` in `state` (a valid state, 1 to 8). Inline because the
 * parser calls it once per byte.
 */
inline ParserState nextParserState(ParserState state, char c, char delimiter) {
  const uint8_t char_class = c == delimiter
                                 ? static_cast<uint8_t>(csv_detail::kDelimiterChar)
                                 : csv_detail::kCharClasses[static_cast<unsigned char>(c)];
  return csv_detail::kTransitions[static_cast<uint8_t>(state)][char_class];
}

/**
 * Throws std::invalid_argument when `delimiter` is a newline, a carriage return, a double quote
 * or a backslash (checked in that order); these would make the quote rules ambiguous.
 */
void validateCsvDelimiter(char delimiter);

/**
 * Streaming tracker of the quote rules: fed a record character by character, it tells whether
 * the text so far ends inside a quoted cell (so a CSV record continues on the next physical
 * line). A local object of one read; not synchronised.
 */
class CsvParserState {
 public:
  /// @throws std::invalid_argument for a delimiter `validateCsvDelimiter` rejects.
  explicit CsvParserState(char delimiter);

  /**
   * Moves by one character.
   * @throws std::logic_error "Invalid parser state." when the current state is not 1 to 8.
   */
  void transition(char c);

  ParserState state() const { return state_; }

  /// True while the text fed so far ends inside a quoted cell.
  bool inQuotes() const { return isQuotedState(state_); }

 private:
  char delimiter_;
  ParserState state_ = ParserState::NewLine;
};

}  // namespace lumora::dataset
