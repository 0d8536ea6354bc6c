/*
 * Tests the text utilities: a byte-level word-and-punctuation tokenizer, character k-grams, split,
 * join and lower, conversion between UTF-8, UTF-16 and UTF-32, NFD normalization, cleanup, and
 * splitting of wide strings. The tokenizer is checked in two forms: one that returns strings and
 * one that fills a caller's vector of string_views. It is tested against a fixed table, against an
 * ECMAScript regex on random bytes, and on a million-byte word inside an OpenMP parallel region.
 */
#include <cstdint>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TestUtils.h"
#include "lumora/module/text.h"

namespace lumora {
namespace {

using Tokens = std::vector<std::string>;

Tokens viewTokens(std::string_view text) {
  // The vector starts with a stale entry so the test notices if the view overload appends instead
  // of replacing the contents.
  std::vector<std::string_view> views = {"stale"};
  text::tokenizeWordsAndPunctuation(text, views);
  return Tokens(views.begin(), views.end());
}

struct TokenizerCase {
  std::string text;
  Tokens expected;
};

TEST(Text, TokenizerTable) {
  // '[' yields no token at all, NUL counts as punctuation, and \v, \f, \r and \n separate tokens
  // like spaces.
  const std::vector<TokenizerCase> cases = {
      {"hello, world!", {"hello", ",", "world", "!"}},
      {"a[b", {"a", "b"}},
      {"café au lait", {"café", "au", "lait"}},
      // Only 0x80-0xC3 are word bytes: the euro sign's lead byte stands alone, its tail joins 5.
      {"€5", {"\xE2", "\x82\xAC\x35"}},  // \x35 is '5'
      {" \t", {}},
      {"", {}},
      {"[[x]]\v\f\r\ny", {"x", "]", "]", "y"}},
      {std::string("a\0b", 3), {"a", std::string(1, '\0'), "b"}},
  };
  for (const TokenizerCase& c : cases) {
    EXPECT_EQ(text::tokenizeWordsAndPunctuation(c.text), c.expected) << "text: " << c.text;
    EXPECT_EQ(viewTokens(c.text), c.expected) << "text: " << c.text;
  }
}

// The scanner must give exactly the tokens of the word-or-punctuation expression matched over
// bytes, whose UTF-8 pattern turns the Latin-1 letter ranges into byte ranges.
TEST(Text, TokenizerMatchesRegexOnRandomBytes) {
  // Inside the negated class, the '[' is a literal. So '[' is neither a word byte nor a
  // punctuation token, which matches the a[b row of the table above.
  const std::regex pattern("[A-Za-zÀ-ÖØ-öø-ÿ0-9]+|[^[A-Za-zÀ-ÖØ-öø-ÿ0-9\\s]",
                           std::regex::ECMAScript);
  auto check = [&](const std::string& bytes) {
    Tokens expected;
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), pattern);
         it != std::sregex_iterator(); ++it) {
      expected.push_back(it->str());
    }
    EXPECT_EQ(text::tokenizeWordsAndPunctuation(bytes), expected);
    EXPECT_EQ(viewTokens(bytes), expected);
    // Returns false once any expectation has failed, so the ASSERT stops the loop at the first
    // failing trial.
    return !::testing::Test::HasFailure();
  };
  // A fixed seed keeps the random trials reproducible.
  std::mt19937 generator(109);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> short_length(0, 64);
  for (int trial = 0; trial < 10000; ++trial) {
    std::string bytes(static_cast<size_t>(short_length(generator)), '\0');
    for (char& b : bytes) {
      b = static_cast<char>(byte(generator));
    }
    ASSERT_TRUE(check(bytes)) << "trial " << trial;
  }
  // Longer texts over a few bytes of each kind put tokens across the scanner's 64-byte blocks.
  const std::string alphabet = {'a', '9', '\xC3', '\x80', ',', '\xFF', '\0', ' ', '\t', '['};
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> long_length(0, 300);
  for (int trial = 0; trial < 2000; ++trial) {
    std::string bytes(static_cast<size_t>(long_length(generator)), '\0');
    for (char& b : bytes) {
      b = alphabet[pick(generator)];
    }
    ASSERT_TRUE(check(bytes)) << "long trial " << trial;
  }
}

// A regex-based tokenizer recursed per character and overflowed the (small) stacks of OpenMP
// worker threads on long words.
TEST(Text, TokenizerLongWordInParallel) {
  std::string word;
  word.reserve(1000000);
  while (word.size() < 1000000) {
    word += "aZ9\xC3\xA9";
  }
  // 1000000 is a multiple of the 5-byte unit, so the resize cuts no two-byte sequence.
  word.resize(1000000);
  int failures = 0;
#pragma omp parallel reduction(+ : failures)
  {
    // Every thread in the team tokenizes the same text, and the reduction sums their mismatches.
    const Tokens tokens = text::tokenizeWordsAndPunctuation(" " + word + "!");
    if (tokens != Tokens{word, "!"}) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(Text, CharKGrams) {
  EXPECT_EQ(text::charKGrams("abcd", 2), (Tokens{"ab", "bc", "cd"}));
  EXPECT_EQ(text::charKGrams("abcd", 1), (Tokens{"a", "b", "c", "d"}));
  EXPECT_EQ(text::charKGrams("abcd", 4), Tokens{"abcd"});
  // A k larger than the text yields the whole text as one gram, empty text yields none, and k = 0
  // throws.
  EXPECT_EQ(text::charKGrams("abcd", 5), Tokens{"abcd"});
  EXPECT_EQ(text::charKGrams("", 3), Tokens{});
  test::expectThrowsMessage<std::invalid_argument>(
      [] { text::charKGrams("abcd", 0); },
      "Character k-grams need k to be at least 1, but k is 0.");
}

TEST(Text, SplitJoinLower) {
  // Empty fields are dropped, so leading, trailing and doubled separators produce nothing.
  EXPECT_EQ(text::split(",a,,b,", ','), (Tokens{"a", "b"}));
  EXPECT_EQ(text::split("a b", ','), Tokens{"a b"});
  EXPECT_EQ(text::split(",,", ','), Tokens{});
  EXPECT_EQ(text::split("", ','), Tokens{});

  EXPECT_EQ(text::join({}, ","), "");
  EXPECT_EQ(text::join({"a"}, ", "), "a");
  // join keeps empty elements, so they still get separators around them.
  EXPECT_EQ(text::join({"a", "", "b"}, ", "), "a, , b");

  EXPECT_EQ(text::lower("ABC xyZ09"), "abc xyz09");
  // lower changes only ASCII letters; multibyte sequences pass through unchanged.
  EXPECT_EQ(text::lower("\xC3\x89"), "\xC3\x89");
}

TEST(Text, Utf8Conversion) {
  EXPECT_EQ(text::utf8ToWide("h\xC3\xA9"), (std::u32string{0x68, 0xE9}));
  EXPECT_EQ(text::utf8ToWide(std::string("a\0b", 3)), (std::u32string{U'a', 0, U'b'}));
  EXPECT_EQ(text::utf8ToWide(""), U"");

  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(text::utf8ToWide(emoji), std::u32string{0x1F600});
  EXPECT_EQ(text::wideToUtf8(text::utf8ToWide(emoji)), emoji);

  // Invalid byte, truncated sequence, encoded surrogate, overlong form, beyond U+10FFFF.
  for (const std::string invalid :
       {"\xFF", "\xC3", "ok\xED\xA0\x80", "\xC0\x80", "\xF4\x90\x80\x80"}) {
    // Every kind of invalid input throws the same message.
    test::expectThrowsMessage<std::invalid_argument>([&] { text::utf8ToWide(invalid); },
                                                     "Unsupported platform for tokenization.");
  }

  // Code points with no valid UTF-8 form must not crash the encoder.
  EXPECT_EQ(text::wideToUtf8(std::u32string{0xD800}), "\xED\xA0\x80");
  // Code points above U+10FFFF are dropped entirely, while the lone surrogate above is still
  // written as three bytes.
  EXPECT_EQ(text::wideToUtf8(std::u32string{U'a', 0x110000, 0xFFFFFFFF, U'b'}), "ab");

  EXPECT_EQ(text::normalizeNfd("\xC3\xA9"), "e\xCC\x81");
  // Invalid UTF-8 normalizes to an empty string instead of throwing.
  EXPECT_EQ(text::normalizeNfd("\xFF"), "");
  EXPECT_EQ(text::normalizeNfd(""), "");
  // Decomposition runs over the whole text, past an embedded NUL.
  EXPECT_EQ(text::normalizeNfd(std::string("a\0\xC3\xA9", 4)), std::string("a\0e\xCC\x81", 5));
}

TEST(Text, Utf16Conversion) {
  const std::u32string wide = {U'a', 0xE9, 0x1F600, 0x10FFFF};
  const std::u16string units = {u'a', 0xE9, 0xD83D, 0xDE00, 0xDBFF, 0xDFFF};
  // U+1F600 and U+10FFFF lie above the BMP, so each becomes a surrogate pair.
  EXPECT_EQ(text::wideToUtf16(wide), units);
  EXPECT_EQ(text::utf16ToWide(units), wide);

  // Lone and reversed surrogates pass through unchanged.
  const std::u16string lone = {0xD800, u'a', 0xDC00, 0xDE00, 0xD83D};
  EXPECT_EQ(text::utf16ToWide(lone), (std::u32string{0xD800, U'a', 0xDC00, 0xDE00, 0xD83D}));
}

TEST(Text, CleanText) {
  const std::u32string input = {U'a',   U'\t',  U'b',    0x200B,  0x0301, 0x0000,
                                0xFFFD, 0x3000, U'c',    0xD800,  U'\n',  U'\r',
                                0x7F,   0xAD,   0x1F600, 0xE0001, 0x00A0};
  const std::u32string expected = {U'a', U' ', U'b', U' ', U'c', 0xD800, U' ', U' ', 0x1F600, U' '};
  // Tab, newline, CR, U+3000 and U+00A0 become spaces. U+200B, U+0301, NUL, U+FFFD, DEL, U+00AD
  // and U+E0001 are removed. The lone surrogate and the emoji are kept.
  EXPECT_EQ(text::cleanText(input), expected);
}

TEST(Text, LowerWideAndChineseChars) {
  // Lowercasing covers Latin-1 and U+10400 (which becomes U+10428) but leaves the emoji and the
  // surrogate unchanged.
  EXPECT_EQ(text::lowerWide(std::u32string{U'A', 0xC9, 0x10400, 0x1F600, U'z', 0xD800}),
            (std::u32string{U'a', 0xE9, 0x10428, 0x1F600, U'z', 0xD800}));

  // Both ends of each accepted range count. The values just past them, Hangul at 0xAC00 and
  // 0x20000 do not.
  for (char32_t c : {0x4E00, 0x9FFF, 0x3400, 0x4DBF, 0xF900, 0xFAFF}) {
    EXPECT_TRUE(text::isChineseChar(c)) << std::hex << static_cast<uint32_t>(c);
  }
  for (char32_t c : {0xAC00, 0x4DFF, 0xFB00, 0x20000, 0x61}) {
    EXPECT_FALSE(text::isChineseChar(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

struct WideSplitCase {
  std::u32string text;
  std::vector<std::u32string> expected;
};

TEST(Text, SplitOnPunctuation) {
  const std::vector<WideSplitCase> cases = {
      {U"don't", {U"don", U"'", U"t"}},
      {U"a, b", {U"a", U",", U" b"}},
      // ASCII symbols count as punctuation; other symbols (Sc) do not.
      {U"$5€", {U"$", U"5€"}},
      {U"«x»¿", {U"«", U"x", U"»", U"¿"}},
      {U"", {}},
  };
  for (const WideSplitCase& c : cases) {
    EXPECT_EQ(text::splitOnPunctuation(c.text), c.expected) << text::wideToUtf8(c.text);
  }
}

TEST(Text, SplitOnWhitespaceAndStrip) {
  const std::vector<WideSplitCase> cases = {
      {U" a \t b ", {U"a", U"b"}},
      {U"a\v\fb\r\nc", {U"a", U"b", U"c"}},
      // Only the six ASCII whitespace characters split.
      {U"a\u00A0b", {U"a\u00A0b"}},
      {U"", {}},
      {U" \t\n", {}},
  };
  for (const WideSplitCase& c : cases) {
    EXPECT_EQ(text::splitOnWhitespace(c.text), c.expected) << text::wideToUtf8(c.text);
  }

  // strip removes characters from the set at both ends only, and an empty set strips nothing.
  EXPECT_EQ(text::strip(U"xyaxbyx", U"xy"), U"axb");
  EXPECT_EQ(text::strip(U"xyx", U"xy"), U"");
  EXPECT_EQ(text::strip(U" a ", U""), U" a ");
}

}  // namespace
}  // namespace lumora
