#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/**
 * Text primitives of featurization: byte-level lower-casing, splitting, joining, character
 * k-grams and the word-and-punctuation tokenizer, plus the per-code-point Unicode steps of the
 * word-piece tokenizer (conversion, cleaning, decomposition, case folding, punctuation and
 * whitespace splits).
 *
 * Byte strings hold UTF-8 unless a function says otherwise. Wide text is a `std::u32string` of
 * Unicode code points, one `char32_t` per character, so a character beyond U+FFFF is one unit
 * and round-trips through `utf8ToWide` / `wideToUtf8`. Unicode data (categories, case mappings,
 * decompositions, UTF-8 coding) comes from utf8proc.
 *
 * Every function is pure: it reads only its arguments and returns new values, so all of them are
 * safe to call concurrently, including from OpenMP parallel featurization loops. Only
 * `charKGrams` (k = 0) and `utf8ToWide` (invalid UTF-8) throw.
 */
namespace lumora::text {

// ---- Byte strings ------------------------------------------------------------------------

/// A copy of `text` with the bytes A-Z turned into a-z; every other byte (all of non-ASCII
/// included) is unchanged.
std::string lower(std::string_view text);

/**
 * The non-empty pieces of `text` between occurrences of `delimiter`: leading, trailing and
 * repeated delimiters give no empty pieces, so an empty text or one made only of delimiters
 * gives an empty list.
 */
std::vector<std::string> split(std::string_view text, char delimiter);

/// `strings` in order with `delimiter` between neighbours; an empty list gives "".
std::string join(const std::vector<std::string>& strings, std::string_view delimiter);

/**
 * The overlapping k-byte windows of `text`, in order of their start (length − k + 1 of them; a
 * multi-byte character may be cut). A text shorter than k bytes gives one piece holding the
 * whole text, and an empty text gives none.
 * @throws std::invalid_argument when `k` is 0.
 */
std::vector<std::string> charKGrams(std::string_view text, uint32_t k);

/**
 * Splits `text` into words and single punctuation bytes, scanning bytes left to right:
 * - a word byte is A-Z, a-z, 0-9 or any byte from 0x80 to 0xC3 (which takes in the two-byte
 *   UTF-8 encodings of the Latin-1 letters, and only the lead or continuation bytes of other
 *   non-ASCII characters); a maximal run of word bytes is one token;
 * - any other byte except " \t\n\v\f\r" and "[" is a one-byte token;
 * - whitespace and "[" separate tokens and never appear in the output.
 * Linear time and constant stack whatever the length of a word.
 */
std::vector<std::string> tokenizeWordsAndPunctuation(std::string_view text);

/**
 * The same tokens as the overload above, as views into `text` written into `tokens` (cleared
 * first). For hot loops: reusing `tokens` across rows makes tokenizing allocation-free. The views
 * are valid only while the bytes of `text` are.
 */
void tokenizeWordsAndPunctuation(std::string_view text, std::vector<std::string_view>& tokens);

// ---- Wide text ---------------------------------------------------------------------------

/**
 * Decodes UTF-8 `text` into code points.
 * @throws std::invalid_argument "Unsupported platform for tokenization." when `text` is not
 *         valid UTF-8 (bad or truncated sequences, overlong forms, encoded surrogates, values
 *         beyond U+10FFFF).
 */
std::u32string utf8ToWide(std::string_view text);

/**
 * Encodes each code point of `text` with utf8proc's character encoder. Surrogate code points are
 * written as their three-byte forms; values beyond U+10FFFF have no encoding and are left out.
 */
std::string wideToUtf8(const std::u32string& text);

/**
 * The UTF-16 code units of `text`: one unit below U+10000 (surrogate code points as themselves),
 * a surrogate pair from U+10000 to U+10FFFF; values beyond U+10FFFF are left out, as in
 * `wideToUtf8`.
 */
std::u16string wideToUtf16(const std::u32string& text);

/**
 * The code points of UTF-16 `units`: a high surrogate directly followed by a low surrogate
 * becomes one code point, and a lone surrogate passes through as itself.
 */
std::u32string utf16ToWide(const std::u16string& units);

/// The canonical decomposition (NFD) of UTF-8 `text`; "" when `text` is not valid UTF-8.
std::string normalizeNfd(std::string_view text);

/**
 * `text` with, per code point: 0, U+FFFD, controls (Cc) and format characters (Cf) other than
 * tab, line feed and carriage return, and non-spacing marks (Mn) dropped; tab, line feed,
 * carriage return, space and every space separator (Zs) turned into a single space; everything
 * else, unassigned and surrogate code points included, kept.
 */
std::u32string cleanText(const std::u32string& text);

/// Each code point replaced by its Unicode simple lower-case mapping.
std::u32string lowerWide(const std::u32string& text);

/// True for the CJK ideographs U+4E00-U+9FFF, U+3400-U+4DBF and U+F900-U+FAFF.
bool isChineseChar(char32_t c);

/**
 * Splits `text` around punctuation: every punctuation character is a piece of its own and the
 * runs between them (whitespace included) are pieces when not empty. Punctuation is ASCII 33-47,
 * 58-64, 91-96 and 123-126, and every character of category Pc, Pd, Ps, Pe, Pi, Pf or Po.
 */
std::vector<std::u32string> splitOnPunctuation(const std::u32string& text);

/// `text` without its leading and trailing code points that occur in `chars`.
std::u32string strip(const std::u32string& text, const std::u32string& chars);

/**
 * The non-empty pieces of `text` between runs of " \t\n\r\v\f"; an empty or all-whitespace
 * text gives an empty list.
 */
std::vector<std::u32string> splitOnWhitespace(const std::u32string& text);

}  // namespace lumora::text
