#include "lumora/dataset/sources/CsvParser.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "lumora/dataset/sources/CsvParserState.h"

namespace lumora::dataset {

namespace {

constexpr size_t kNoSplit = static_cast<size_t>(-1);

/**
 * One pass of the quote rules over a stripped line, emitting cells by byte range.
 *
 * The transition table is followed exactly, but runs of bytes that cannot change anything are
 * skipped without consulting it: inside an unquoted cell only a delimiter or a newline matters
 * (quotes and backslashes keep the cell unquoted), and inside a quoted cell only a quote, or the
 * first delimiter (the split position of a malformed cell), does. A backslash matters only right
 * after a closing quote, where it ends the quoted cell without triggering the re-split; the
 * escape states otherwise behave like their plain neighbours, so they need no tracking.
 */
class LineScanner {
 public:
  LineScanner(std::string_view text, char delimiter, std::vector<std::string>& cells)
      : data_(text.data()), n_(text.size()), text_(text), delimiter_(delimiter), cells_(cells) {}

  void run() {
    size_t cell_start = 0;
    // Each iteration reads one cell starting at cell_start and returns where the next begins.
    while (cell_start != kDone) {
      if (cell_start < n_ && data_[cell_start] == '"') {
        cell_start = quotedCell(cell_start);
      } else {
        cell_start = unquotedCell(cell_start, cell_start);
      }
    }
    cells_.resize(num_cells_);
  }

 private:
  static constexpr size_t kDone = static_cast<size_t>(-2);
  static constexpr size_t kUnknown = static_cast<size_t>(-3);

  void emit(size_t begin, size_t end) {
    if (num_cells_ < cells_.size()) {
      cells_[num_cells_].assign(data_ + begin, end - begin);
    } else {
      cells_.emplace_back(data_ + begin, end - begin);
    }
    ++num_cells_;
  }

  /// First newline at or after `from`, or n; computed lazily since most lines have none.
  size_t newlineFrom(size_t from) {
    if (next_newline_ == kUnknown || next_newline_ < from) {
      const void* found = std::memchr(data_ + from, '\n', n_ - from);
      next_newline_ = found == nullptr ? n_ : static_cast<const char*>(found) - data_;
    }
    return next_newline_;
  }

  [[noreturn]] void unquotedNewline() const {
    throw std::invalid_argument("Found unexpected unquoted newline in: \"" + std::string(text_) +
                                "\"");
  }

  /**
   * The rest of a cell in an unquoted state, from `from` to the next delimiter or newline; the
   * cell's text starts at `cell_start` (an earlier quote of a malformed cell stays in it).
   */
  size_t unquotedCell(size_t cell_start, size_t from) {
    const size_t limit = newlineFrom(from);
    // memchr's vector search beats a byte loop even over short cells: the byte loop's exit
    // branch mispredicts once per cell.
    const void* found = std::memchr(data_ + from, delimiter_, limit - from);
    size_t end = found == nullptr ? limit : static_cast<const char*>(found) - data_;
    if (end == limit && limit < n_) {
      // An unquoted newline is accepted only as the very last character, and stays in the cell.
      if (limit != n_ - 1) {
        unquotedNewline();
      }
      end = n_;
    }
    emit(cell_start, end);
    return end == n_ ? kDone : end + 1;
  }

  /// A malformed quoted cell: its opening quote is ordinary and it ends at its first inner
  /// delimiter; scanning resumes right after that delimiter, at the start of a cell.
  size_t resplit(size_t cell_start, size_t split) {
    emit(cell_start, split);
    return split + 1;
  }

  size_t quotedCell(size_t cell_start) {
    size_t split = kNoSplit;
    size_t i = cell_start + 1;
    while (true) {
      // Inside quotes: find the closing quote, remembering the first delimiter on the way.
      if (split == kNoSplit) {
        while (i < n_ && data_[i] != '"' && data_[i] != delimiter_) {
          ++i;
        }
      } else {
        const void* quote = std::memchr(data_ + i, '"', n_ - i);
        i = quote == nullptr ? n_ : static_cast<const char*>(quote) - data_;
      }
      if (i == n_) {
        // The line ends inside quotes.
        if (split != kNoSplit) {
          return resplit(cell_start, split);
        }
        emit(cell_start, n_);
        return kDone;
      }
      if (data_[i] != '"') {
        split = i;
        if (i == n_ - 1) {
          return resplit(cell_start, split);
        }
        ++i;
        continue;
      }
      // A quote: it closes the cell unless another quote follows.
      if (i == n_ - 1) {
        emit(cell_start + 1, n_ - 1);
        return kDone;
      }
      const char c = data_[i + 1];
      if (c == delimiter_) {
        emit(cell_start + 1, i);
        return i + 2;
      }
      if (c == '"') {
        // A doubled quote: back inside the cell.
        if (i + 1 == n_ - 1) {
          if (split != kNoSplit) {
            return resplit(cell_start, split);
          }
          emit(cell_start, n_);
          return kDone;
        }
        i += 2;
        continue;
      }
      if (c == '\n') {
        if (i + 1 != n_ - 1) {
          unquotedNewline();
        }
        emit(cell_start, n_);
        return kDone;
      }
      // Text after the closing quote: the cell is malformed. An ordinary character re-splits
      // it at its first inner delimiter; a backslash enters the escape state, which does not.
      if (c != '\\' && split != kNoSplit) {
        return resplit(cell_start, split);
      }
      return unquotedCell(cell_start, i + 2);
    }
  }

  const char* data_;
  size_t n_;
  std::string_view text_;
  char delimiter_;
  std::vector<std::string>& cells_;
  size_t num_cells_ = 0;
  size_t next_newline_ = kUnknown;
};

}  // namespace

std::string_view stripLineEnding(std::string_view line) {
  if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n') {
    line.remove_suffix(2);
  } else if (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  return line;
}

void parseCsvLine(std::string_view line, char delimiter, std::vector<std::string>& cells) {
  const std::string_view text = stripLineEnding(line);
  validateCsvDelimiter(delimiter);
  LineScanner(text, delimiter, cells).run();
}

std::vector<std::string> parseCsvLine(std::string_view line, char delimiter) {
  std::vector<std::string> cells;
  // Every cell but the last ends at a delimiter, so this bounds the cell count; counting is a
  // vectorised scan, far cheaper than regrowing the list.
  cells.reserve(static_cast<size_t>(std::count(line.begin(), line.end(), delimiter)) + 1);
  parseCsvLine(line, delimiter, cells);
  return cells;
}

}  // namespace lumora::dataset
