/*
 * Validates CSV delimiters and advances the parser state one character at a time through
 * nextParserState.
 */
#include "lumora/dataset/sources/CsvParserState.h"

#include <stdexcept>

namespace lumora::dataset {

// Rejects the four characters the quote and line rules give meaning to; any other char is
// accepted, including a space or NUL.
void validateCsvDelimiter(char delimiter) {
  if (delimiter == '\n') {
    throw std::invalid_argument("Cannot use newline character as delimiter.");
  }
  if (delimiter == '\r') {
    throw std::invalid_argument("Cannot use return character as delimiter.");
  }
  if (delimiter == '"') {
    throw std::invalid_argument("Cannot use double quotes '\"' as delimiter.");
  }
  if (delimiter == '\\') {
    throw std::invalid_argument("Cannot use escape character '\\' as delimiter.");
  }
}

CsvParserState::CsvParserState(char delimiter) : delimiter_(delimiter) {
  validateCsvDelimiter(delimiter);
}

void CsvParserState::transition(char c) {
  // The check relies on NewLine and QuoteInQuotes being the lowest and highest states; a value
  // outside them raises logic_error before any lookup.
  const auto value = static_cast<uint8_t>(state_);
  if (value < static_cast<uint8_t>(ParserState::NewLine) ||
      value > static_cast<uint8_t>(ParserState::QuoteInQuotes)) {
    throw std::logic_error("Invalid parser state.");
  }
  state_ = nextParserState(state_, c, delimiter_);
}

}  // namespace lumora::dataset
