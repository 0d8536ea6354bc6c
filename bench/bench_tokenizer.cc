// Throughput of text::tokenizeWordsAndPunctuation over 1 MB of mixed text (ASCII words of 1-30
// bytes, some carrying UTF-8 characters, punctuation, "[" and assorted whitespace), against the
// word-or-punctuation regular expression it replaces, run with std::regex over the same bytes in
// the same process. Both outputs are compared before any time is printed; the program fails if
// they differ. Target: the scanner at least 20x faster than the regex.
//
// Each timing is the best of several repetitions. The view overload (tokens as string_views into
// a reused vector, as featurization loops call it) is timed too, and so is building the same
// std::string tokens from ready-made views: that construction (one heap allocation for every
// token longer than the small-string buffer) is a floor under the string overload's time, and the
// regex baseline pays it as well.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "lumora/module/text.h"

namespace {

constexpr size_t kTextBytes = 1 << 20;
constexpr int kRepetitions = 7;
constexpr int kRegexRepetitions = 3;
constexpr double kTargetSpeedup = 20.0;

uint64_t sink = 0;

template <class Body>
double bestMilliseconds(int repetitions, Body&& body) {
  double best = std::numeric_limits<double>::max();
  for (int rep = 0; rep < repetitions; ++rep) {
    auto start = std::chrono::steady_clock::now();
    body();
    auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}

std::string makeText() {
  static const std::vector<std::string> kNonAscii = {
      "\xC3\xA9", "\xC3\xBC", "\xC3\x9F", "\xE2\x82\xAC", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"};
  static const std::string kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static const std::string kPunctuation = ".,;:!?()[]'\"-/";
  static const std::string kSpaces = "      \n\t";

  std::mt19937 generator(1109);
  std::uniform_int_distribution<size_t> word_length(1, 30);
  std::uniform_int_distribution<size_t> letter(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<size_t> non_ascii(0, kNonAscii.size() - 1);
  std::uniform_int_distribution<size_t> punctuation(0, kPunctuation.size() - 1);
  std::uniform_int_distribution<size_t> space(0, kSpaces.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);

  std::string text;
  text.reserve(kTextBytes + 64);
  while (text.size() < kTextBytes) {
    const size_t length = word_length(generator);
    const size_t word_start = text.size();
    while (text.size() - word_start < length) {
      if (percent(generator) < 3) {
        text += kNonAscii[non_ascii(generator)];
      } else {
        text += kAlphabet[letter(generator)];
      }
    }
    if (percent(generator) < 20) {
      text += kPunctuation[punctuation(generator)];
    }
    text += kSpaces[space(generator)];
  }
  text.resize(kTextBytes);
  return text;
}

std::vector<std::string> regexTokens(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> tokens;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    tokens.push_back(it->str());
  }
  return tokens;
}

}  // namespace

int main() {
  const std::string text = makeText();
  const std::regex pattern("[A-Za-zÀ-ÖØ-öø-ÿ0-9]+|[^[A-Za-zÀ-ÖØ-öø-ÿ0-9\\s]",
                           std::regex::ECMAScript);

  const std::vector<std::string> expected = regexTokens(text, pattern);
  const std::vector<std::string> tokens = lumora::text::tokenizeWordsAndPunctuation(text);
  std::vector<std::string_view> views;
  lumora::text::tokenizeWordsAndPunctuation(text, views);
  if (tokens != expected ||
      !std::equal(views.begin(), views.end(), expected.begin(), expected.end())) {
    std::printf("FAILED: scanner and regex disagree (%zu vs %zu tokens)\n", tokens.size(),
                expected.size());
    return 1;
  }

  const double regex_ms =
      bestMilliseconds(kRegexRepetitions, [&] { sink += regexTokens(text, pattern).size(); });
  const double scanner_ms = bestMilliseconds(
      kRepetitions, [&] { sink += lumora::text::tokenizeWordsAndPunctuation(text).size(); });
  const double views_ms = bestMilliseconds(kRepetitions, [&] {
    lumora::text::tokenizeWordsAndPunctuation(text, views);
    sink += views.size();
  });
  const double construction_ms = bestMilliseconds(kRepetitions, [&] {
    std::vector<std::string> copies;
    copies.reserve(views.size());
    for (std::string_view view : views) {
      copies.emplace_back(view);
    }
    sink += copies.size();
  });

  auto report = [&](const char* name, double ms) {
    const double speedup = regex_ms / ms;
    std::printf("%-44s %9.2f ms | speedup %.1fx (target >= %.0fx)%s\n", name, ms, speedup,
                kTargetSpeedup, speedup >= kTargetSpeedup ? "" : "  ** UNDER **");
  };
  std::printf("input: %zu bytes, %zu tokens (outputs equal)\n", text.size(), expected.size());
  std::printf("%-44s %9.2f ms\n", "std::regex + sregex_iterator (baseline)", regex_ms);
  report("tokenizeWordsAndPunctuation -> strings", scanner_ms);
  report("tokenizeWordsAndPunctuation -> views", views_ms);
  std::printf("%-44s %9.2f ms (floor of the string overload)\n",
              "std::string construction of the same tokens", construction_ms);
  std::printf("(sink %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
