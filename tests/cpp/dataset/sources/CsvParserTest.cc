/*
 * Tests the CSV line splitter parseCsvLine, stripLineEnding and the CsvParserState tracker.
 * referenceParse applies nextParserState one character at a time and cuts a cell at each delimiter
 * state. When a quoted cell turns out to be malformed, it re-splits that cell at its first inner
 * delimiter. An exhaustive sweep of short lines and a random sweep of longer ones require both
 * overloads of parseCsvLine to give the same cells, or the same error, as this reference.
 * Hand-written cases then pin specific splits, the rejected delimiters, the newline errors and the
 * tracker's final states.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestUtils.h"
#include "lumora/dataset/sources/CsvParser.h"
#include "lumora/dataset/sources/CsvParserState.h"

namespace lumora::dataset {
namespace {

using Cells = std::vector<std::string>;

/**
 * The quote rules transcribed literally, one table step per character, as the reference for the
 * scanner (which skips runs of bytes that cannot change the state).
 */
std::vector<std::string> referenceParse(std::string_view line, char delimiter) {
  // The line ending is removed first, so a line's own trailing newline is never taken as an
  // unquoted one.
  const std::string_view s = stripLineEnding(line);
  const size_t n = s.size();
  // none marks that no split point is pending.
  const size_t none = static_cast<size_t>(-1);
  std::vector<std::string> cells;
  ParserState state = ParserState::NewLine;
  size_t cell_start = 0;
  size_t split = none;
  for (size_t i = 0; i < n; ++i) {
    ParserState next = nextParserState(state, s[i], delimiter);
    // Reaching NewLine before the last character is an error. A newline in the last position is
    // kept as content, as in "x\n\n", which strips to "x\n".
    if (next == ParserState::NewLine && i != n - 1) {
      throw std::invalid_argument("Found unexpected unquoted newline in: \"" + std::string(s) +
                                  "\"");
    }
    // Records the first delimiter met inside quotes. This is where a malformed quoted cell gets
    // cut.
    if (next == ParserState::DelimiterInQuotes && split == none) {
      split = i;
    }
    // cell_state is the state used to decide how the current cell is cut. The rewind below
    // overrides it.
    ParserState cell_state = state;
    // A quoted cell is malformed when a closing quote is followed by a byte other than a
    // delimiter, or when the line ends inside quotes. In that case i rewinds to the recorded
    // split, which is treated as an unquoted delimiter, and the loop rescans from the byte after
    // it. Example: in "\"a,b\"x,c" the x rewinds to the comma at 2, giving the cell "\"a", and
    // then "b\"x,c" is scanned again.
    if (split != none && ((state == ParserState::QuoteInQuotes && next == ParserState::Unquoted) ||
                          (i == n - 1 && isQuotedState(next)))) {
      i = split;
      next = ParserState::Delimiter;
      cell_state = ParserState::Unquoted;
    }
    if (next == ParserState::Delimiter) {
      // A well-formed quoted cell loses its surrounding quotes. For "a,\"b,c\",d", cell_start is 2
      // and i is 7, so substr(3, 3) gives "b,c".
      if (cell_state == ParserState::QuoteInQuotes) {
        cells.emplace_back(s.substr(cell_start + 1, i - 1 - (cell_start + 1)));
      } else {
        cells.emplace_back(s.substr(cell_start, i - cell_start));
      }
      // Clearing split lets a later quoted cell record its own first inner delimiter.
      cell_start = i + 1;
      split = none;
    }
    state = next;
  }
  // At the end, a cell closed by a quote on the last byte loses its quotes in the same way.
  // Otherwise the rest of the line is kept as it is, which is an empty cell after a trailing
  // delimiter.
  if (state == ParserState::QuoteInQuotes) {
    cells.emplace_back(s.substr(cell_start + 1, n - 1 - (cell_start + 1)));
  } else {
    cells.emplace_back(s.substr(cell_start));
  }
  return cells;
}

// Turns a result into bracketed cells, or into "error: " and the message, so success and failure
// compare as one string. The brackets keep empty cells visible.
std::string outcome(const std::function<std::vector<std::string>()>& parse) {
  try {
    std::string joined;
    for (const std::string& cell : parse()) {
      joined += "[" + cell + "]";
    }
    return joined;
  } catch (const std::invalid_argument& e) {
    return std::string("error: ") + e.what();
  }
}

void expectAgreesWithReference(const std::string& line) {
  const std::string expected = outcome([&] { return referenceParse(line, ','); });
  EXPECT_EQ(outcome([&] { return parseCsvLine(line, ','); }), expected) << "line: " << line;
  // The vector starts full of unrelated cells, so any cell the filling overload leaves behind
  // shows up in the comparison.
  std::vector<std::string> reused = {"stale", "cells", "from", "an", "earlier", "row"};
  EXPECT_EQ(outcome([&] {
              parseCsvLine(line, ',', reused);
              return reused;
            }),
            expected)
      << "reused, line: " << line;
}

// Every line of up to 6 bytes over the bytes that matter, and longer random lines, split exactly
// as the literal rules do.
TEST(CsvParser, AgreesWithTheTransitionTable) {
  // A plain byte, the delimiter, a quote, a backslash, a newline and a carriage return: the bytes
  // that can change the parser state or the line ending.
  const std::string alphabet = "a,\"\\\n\r";
  std::string line;
  // visit checks the current line, then extends it by each alphabet byte until it reaches 6 bytes:
  // 1 + 6 + 36 + 216 + 1296 + 7776 + 46656 = 55987 lines in all.
  std::function<void(size_t)> visit = [&](size_t length) {
    expectAgreesWithReference(line);
    if (length == 6) {
      return;
    }
    for (char c : alphabet) {
      line.push_back(c);
      visit(length + 1);
      line.pop_back();
    }
  };
  visit(0);

  // A fixed seed keeps the random lines the same on every run. Letters, delimiters and quotes
  // repeat in weighted, so they are drawn more often than the other bytes.
  std::mt19937 generator(2102);
  const std::string weighted = "aaaab,,,\"\"\"\\\n\r";
  // Lengths start at 7, just past the exhaustive sweep.
  std::uniform_int_distribution<size_t> length(7, 24);
  std::uniform_int_distribution<size_t> pick(0, weighted.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    line.resize(length(generator));
    for (char& c : line) {
      c = weighted[pick(generator)];
    }
    expectAgreesWithReference(line);
  }
}

struct ParseCase {
  std::string line;
  Cells expected;
};

// Among these cases, a backslash outside quotes does not protect a delimiter ("a\\,b"), and a
// doubled quote inside quotes is kept as two quotes, not unescaped.
TEST(CsvParser, SplitsLinesIntoCells) {
  const std::vector<ParseCase> cases = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"", {""}},
      {"x\n\n", {"x\n"}},
      {"a,b\r\n", {"a", "b"}},
      {"a,b\r", {"a", "b"}},
      {"a,b\n", {"a", "b"}},
      {"a\r\r", {"a\r"}},
      {"a,\"b,c\",d", {"a", "b,c", "d"}},
      {"\"\"", {""}},
      {"\"a\"\"b\"", {"a\"\"b"}},
      {"\"a\nb\",c", {"a\nb", "c"}},
      {"a\\,b", {"a\\", "b"}},
      {"\"a,b\"x,c", {"\"a", "b\"x", "c"}},
      {"a,\"b,c", {"a", "\"b", "c"}},
      {"a,\"bc", {"a", "\"bc"}},
      {"ab\"c,d", {"ab\"c", "d"}},
      // A malformed quoted cell without an inner delimiter is kept whole.
      {"\"ab\"c,d", {"\"ab\"c", "d"}},
      // Only the first inner delimiter splits; the rest of the cell is scanned again.
      {"\"a,b,c\"x,d", {"\"a", "b", "c\"x", "d"}},
      // A backslash does not protect a quote: the cell closes and is kept whole.
      {"\"a\\\"b\",c", {"\"a\\\"b\"", "c"}},
      {"a,\"\"", {"a", ""}},
  };
  // One vector is reused across all cases, so each call must overwrite the cells of the case
  // before it.
  std::vector<std::string> reused;
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parseCsvLine(c.line, ','), c.expected) << "line: " << c.line;
    parseCsvLine(c.line, ',', reused);
    EXPECT_EQ(reused, c.expected) << "reused vector, line: " << c.line;
  }
}

// With another delimiter, a comma is an ordinary byte and quotes protect the new delimiter.
TEST(CsvParser, OtherDelimiters) {
  EXPECT_EQ(parseCsvLine("a\tb,c\t\"d\te\"", '\t'), (Cells{"a", "b,c", "d\te"}));
  EXPECT_EQ(parseCsvLine("a b", ' '), (Cells{"a", "b"}));
}

// Exactly one ending is removed: a CR LF pair, a single LF or a single CR. In "a\n\r" only the
// final CR goes.
TEST(CsvParser, StripsOneLineEnding) {
  EXPECT_EQ(stripLineEnding("a\r\n"), "a");
  EXPECT_EQ(stripLineEnding("a\n\r"), "a\n");
  EXPECT_EQ(stripLineEnding("a\n\n"), "a\n");
  EXPECT_EQ(stripLineEnding("\r"), "");
  EXPECT_EQ(stripLineEnding(""), "");
}

struct DelimiterCase {
  char delimiter;
  std::string message;
};

const std::vector<DelimiterCase> kBadDelimiters = {
    {'\n', "Cannot use newline character as delimiter."},
    {'\r', "Cannot use return character as delimiter."},
    {'"', "Cannot use double quotes '\"' as delimiter."},
    {'\\', "Cannot use escape character '\\' as delimiter."},
};

// The delimiter is rejected before any byte is scanned, even on an empty line. The tracker's
// constructor throws the same messages.
TEST(CsvParser, RejectsDelimitersEvenOnEmptyLines) {
  for (const DelimiterCase& c : kBadDelimiters) {
    test::expectThrowsMessage<std::invalid_argument>([&] { parseCsvLine("", c.delimiter); },
                                                     c.message);
    test::expectThrowsMessage<std::invalid_argument>([&] { CsvParserState tracker(c.delimiter); },
                                                     c.message);
  }
}

// The error message quotes the stripped line, so the test can match it exactly.
TEST(CsvParser, RejectsUnquotedNewlineBeforeTheEnd) {
  test::expectThrowsMessage<std::invalid_argument>(
      [] { parseCsvLine("a\nb", ','); }, "Found unexpected unquoted newline in: \"a\nb\"");
  // The message shows the line without its line ending.
  test::expectThrowsMessage<std::invalid_argument>(
      [] { parseCsvLine("a\n,b\r\n", ','); }, "Found unexpected unquoted newline in: \"a\n,b\"");
  // A newline revealed by re-splitting a malformed quoted cell is unquoted too.
  EXPECT_THROW(parseCsvLine("\"a,\nb\"x", ','), std::invalid_argument);
}

// Feeds the text one character at a time. inQuotes must agree with isQuotedState for every final
// state. In "\"a\nb\"\n" the last newline comes after the closing quote, so the tracker ends at
// NewLine.
TEST(CsvParserState, TracksQuotedCells) {
  struct TrackCase {
    std::string text;
    ParserState final_state;
  };
  const std::vector<TrackCase> cases = {
      {"", ParserState::NewLine},           {"a,", ParserState::Delimiter},
      {"a,\"b", ParserState::InQuotes},     {"a,\"b,", ParserState::DelimiterInQuotes},
      {"ab", ParserState::Unquoted},        {"\"b\\", ParserState::EscapeInQuotes},
      {"a\\", ParserState::EscapeUnquoted}, {"\"b\"", ParserState::QuoteInQuotes},
      {"\"b\"\"", ParserState::InQuotes},   {"a\"", ParserState::Unquoted},
      {"\"a\nb\"\n", ParserState::NewLine},
  };
  for (const TrackCase& c : cases) {
    CsvParserState tracker(',');
    for (char ch : c.text) {
      tracker.transition(ch);
    }
    EXPECT_EQ(tracker.state(), c.final_state) << "text: " << c.text;
    EXPECT_EQ(tracker.inQuotes(), isQuotedState(c.final_state));
  }
}

}  // namespace
}  // namespace lumora::dataset
