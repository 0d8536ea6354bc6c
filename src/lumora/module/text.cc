#include "lumora/module/text.h"

#include <utf8proc.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "lumora/module/Check.h"

namespace lumora::text {

namespace {

// Bit 0: word byte; bit 1: one-byte punctuation token; 0: skipped (whitespace and "[").
constexpr uint8_t kWordFlag = 1;
constexpr uint8_t kPunctuationFlag = 2;

// Word bytes are what the letter class [A-Za-zÀ-ÖØ-öø-ÿ0-9] matches when its UTF-8 form is read
// as bytes: the Latin-1 ranges collapse into 0x80-0xC3. Scanning with a table gives the tokens of
// the word-or-punctuation expression built on that class in linear time and constant stack; a
// regex engine recurses per character and overflows the stack on long words.
constexpr std::array<uint8_t, 256> makeByteFlags() {
  std::array<uint8_t, 256> flags{};
  for (int b = 0; b < 256; ++b) {
    const bool is_word = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                         (b >= '0' && b <= '9') || (b >= 0x80 && b <= 0xC3);
    const bool is_skipped =
        b == ' ' || b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r' || b == '[';
    flags[b] = is_word ? kWordFlag : (is_skipped ? 0 : kPunctuationFlag);
  }
  return flags;
}

constexpr std::array<uint8_t, 256> kByteFlags = makeByteFlags();

constexpr size_t kBlockBytes = 64;

/// Bit j of the result is bit 0 of byte j of `flags`. The partial products of the multiply land
/// on distinct bits, so no carry disturbs the top byte that collects them.
inline uint64_t gatherLowBits(uint64_t flags) {
  return ((flags & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56;
}

struct BlockMasks {
  uint64_t word;         ///< bit j: byte j is a word byte
  uint64_t punctuation;  ///< bit j: byte j is a one-byte token
};

// Classifying 64 bytes into bit masks first turns the token boundaries into bit arithmetic: a
// byte-at-a-time loop mispredicts a branch at nearly every boundary, and that dominated its time.
inline BlockMasks classifyBlock(const unsigned char* block) {
  BlockMasks masks{0, 0};
  for (int group = 0; group < 8; ++group) {
    uint64_t flags = 0;
    for (int j = 0; j < 8; ++j) {
      flags |= uint64_t{kByteFlags[block[8 * group + j]]} << (8 * j);
    }
    masks.word |= gatherLowBits(flags) << (8 * group);
    masks.punctuation |= gatherLowBits(flags >> 1) << (8 * group);
  }
  return masks;
}

/**
 * Calls on_block(base, starts, ends) for consecutive 64-byte blocks of `text`: bit j of `starts`
 * marks a token starting at byte base + j, bit j of `ends` a token ending just before it. Taken
 * over all blocks, the k-th start and the k-th end delimit the k-th token.
 */
template <class OnBlock>
inline void forEachBlock(std::string_view text, OnBlock&& on_block) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  uint64_t word_carry = 0;
  uint64_t punctuation_carry = 0;
  for (size_t base = 0; base < size; base += kBlockBytes) {
    const unsigned char* block = bytes + base;
    unsigned char padded[kBlockBytes];
    if (size - base < kBlockBytes) {
      // Padding with a skipped byte closes a token that runs to the end of the text.
      std::memset(padded, ' ', kBlockBytes);
      std::memcpy(padded, block, size - base);
      block = padded;
    }
    const BlockMasks masks = classifyBlock(block);
    const uint64_t after_word = (masks.word << 1) | word_carry;
    const uint64_t starts = (masks.word & ~after_word) | masks.punctuation;
    const uint64_t ends = (after_word & ~masks.word) | (masks.punctuation << 1) | punctuation_carry;
    word_carry = masks.word >> 63;
    punctuation_carry = masks.punctuation >> 63;
    on_block(base, starts, ends);
  }
  if ((word_carry | punctuation_carry) != 0) {
    // The text's length is a multiple of the block size and its last byte is part of a token.
    on_block(size, uint64_t{0}, uint64_t{1});
  }
}

/// Calls emit(start, length) for each token of `text`, in order. Template so that both public
/// tokenizers inline the same scanner.
template <class Emit>
inline void scanWordsAndPunctuation(std::string_view text, Emit&& emit) {
  // At most one token is open across a block boundary, so a block sees at most 64 + 1 starts.
  size_t starts[kBlockBytes + 1];
  size_t pending_start = 0;
  bool has_pending = false;
  forEachBlock(text, [&](size_t base, uint64_t start_bits, uint64_t end_bits) {
    size_t num_starts = 0;
    if (has_pending) {
      starts[num_starts++] = pending_start;
    }
    for (; start_bits != 0; start_bits &= start_bits - 1) {
      starts[num_starts++] = base + static_cast<size_t>(std::countr_zero(start_bits));
    }
    size_t num_ends = 0;
    for (; end_bits != 0; end_bits &= end_bits - 1) {
      const size_t end = base + static_cast<size_t>(std::countr_zero(end_bits));
      emit(starts[num_ends], end - starts[num_ends]);
      ++num_ends;
    }
    has_pending = num_starts > num_ends;
    if (has_pending) {
      pending_start = starts[num_ends];
    }
  });
}

size_t countWordsAndPunctuation(std::string_view text) {
  size_t count = 0;
  forEachBlock(text, [&](size_t, uint64_t start_bits, uint64_t) {
    count += static_cast<size_t>(std::popcount(start_bits));
  });
  return count;
}

constexpr std::u32string_view kWhitespace = U" \t\n\r\v\f";

bool isPunctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126)) {
    return true;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};

}  // namespace

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

std::vector<std::string> split(std::string_view text, char delimiter) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      pieces.emplace_back(text.substr(start, end - start));
    }
    start = end + 1;
  }
  return pieces;
}

std::string join(const std::vector<std::string>& strings, std::string_view delimiter) {
  if (strings.empty()) {
    return {};
  }
  size_t total = delimiter.size() * (strings.size() - 1);
  for (const std::string& s : strings) {
    total += s.size();
  }
  std::string result;
  result.reserve(total);
  result += strings[0];
  for (size_t i = 1; i < strings.size(); ++i) {
    result += delimiter;
    result += strings[i];
  }
  return result;
}

std::vector<std::string> charKGrams(std::string_view text, uint32_t k) {
  LUMORA_CHECK_ARG(k >= 1, "Character k-grams need k to be at least 1, but k is 0.");
  if (text.empty()) {
    return {};
  }
  if (text.size() < k) {
    return {std::string(text)};
  }
  const size_t num_grams = text.size() - k + 1;
  std::vector<std::string> grams;
  grams.reserve(num_grams);
  for (size_t i = 0; i < num_grams; ++i) {
    grams.emplace_back(text.substr(i, k));
  }
  return grams;
}

std::vector<std::string> tokenizeWordsAndPunctuation(std::string_view text) {
  // Counting first costs a fraction of building the strings, and growing a vector of strings
  // step by step (moves, fresh pages) cost more than the scan itself.
  std::vector<std::string> tokens;
  tokens.reserve(countWordsAndPunctuation(text));
  scanWordsAndPunctuation(
      text, [&](size_t start, size_t length) { tokens.emplace_back(text.substr(start, length)); });
  return tokens;
}

void tokenizeWordsAndPunctuation(std::string_view text, std::vector<std::string_view>& tokens) {
  tokens.clear();
  scanWordsAndPunctuation(
      text, [&](size_t start, size_t length) { tokens.push_back(text.substr(start, length)); });
}

std::u32string utf8ToWide(std::string_view text) {
  std::u32string wide;
  wide.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t position = 0;
  while (position < text.size()) {
    utf8proc_int32_t code_point = 0;
    // An explicit length (never -1, which would mean NUL-terminated) keeps embedded NUL bytes.
    const utf8proc_ssize_t consumed = utf8proc_iterate(
        bytes + position, static_cast<utf8proc_ssize_t>(text.size() - position), &code_point);
    LUMORA_CHECK_ARG(consumed > 0, "Unsupported platform for tokenization.");
    wide.push_back(static_cast<char32_t>(code_point));
    position += static_cast<size_t>(consumed);
  }
  return wide;
}

std::string wideToUtf8(const std::u32string& text) {
  std::string result;
  result.reserve(text.size());
  utf8proc_uint8_t buffer[4];
  for (char32_t c : text) {
    // Values beyond INT32_MAX become negative here, which the encoder rejects like any other
    // value beyond U+10FFFF (0 bytes).
    const utf8proc_ssize_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buffer);
    result.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
  }
  return result;
}

std::u16string wideToUtf16(const std::u32string& text) {
  std::u16string units;
  units.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x10000) {
      units.push_back(static_cast<char16_t>(c));
    } else if (c <= 0x10FFFF) {
      const char32_t offset = c - 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    }
  }
  return units;
}

std::u32string utf16ToWide(const std::u16string& units) {
  std::u32string wide;
  wide.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      wide.push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      wide.push_back(unit);
    }
  }
  return wide;
}

std::string normalizeNfd(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  // utf8proc_map with an explicit length (utf8proc_NFD would stop at the first NUL byte); the
  // flags are those of utf8proc_NFD otherwise.
  utf8proc_uint8_t* output = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &output,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(output);
  if (length < 0) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(output), static_cast<size_t>(length));
}

std::u32string cleanText(const std::u32string& text) {
  std::u32string cleaned;
  cleaned.reserve(text.size());
  for (char32_t c : text) {
    if (c == 0 || c == 0xFFFD) {
      continue;
    }
    const bool is_line_space = c == U'\t' || c == U'\n' || c == U'\r';
    const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if ((category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_CF) && !is_line_space) {
      continue;
    }
    if (category == UTF8PROC_CATEGORY_MN) {
      continue;
    }
    if (is_line_space || c == U' ' || category == UTF8PROC_CATEGORY_ZS) {
      cleaned.push_back(U' ');
    } else {
      cleaned.push_back(c);
    }
  }
  return cleaned;
}

std::u32string lowerWide(const std::u32string& text) {
  std::u32string lowered;
  lowered.reserve(text.size());
  for (char32_t c : text) {
    lowered.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return lowered;
}

bool isChineseChar(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

std::vector<std::u32string> splitOnPunctuation(const std::u32string& text) {
  std::vector<std::u32string> pieces;
  std::u32string current;
  for (char32_t c : text) {
    if (isPunctuation(c)) {
      if (!current.empty()) {
        pieces.push_back(std::move(current));
        current.clear();
      }
      pieces.emplace_back(1, c);
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) {
    pieces.push_back(std::move(current));
  }
  return pieces;
}

std::u32string strip(const std::u32string& text, const std::u32string& chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::u32string::npos) {
    return {};
  }
  const size_t last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

std::vector<std::u32string> splitOnWhitespace(const std::u32string& text) {
  // Stripping first and skipping runs between pieces amount to keeping only the non-empty
  // pieces between whitespace characters.
  std::vector<std::u32string> pieces;
  const std::u32string_view view(text);
  size_t start = view.find_first_not_of(kWhitespace);
  while (start != std::u32string_view::npos) {
    size_t end = view.find_first_of(kWhitespace, start);
    if (end == std::u32string_view::npos) {
      end = view.size();
    }
    pieces.emplace_back(view.substr(start, end - start));
    start = view.find_first_not_of(kWhitespace, end);
  }
  return pieces;
}

}  // namespace lumora::text
