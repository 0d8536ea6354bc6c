#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumora/module/murmur_hash.h"

/**
 * Token ids of text features: hashing token strings, folding ids into a range, n-gram and
 * pair-gram ids, and counting repeated ids. The ids end up in every featurized vector and saved
 * model, so the formulas are fixed. All functions are stateless and safe to call from parallel
 * featurization loops on per-row data. Header-only so that the per-token loops inline into the
 * featurizers.
 */
namespace lumora::text {

/// Seed of `murmurHash3` for token strings.
inline constexpr uint32_t kTokenHashSeed = 341;

/// seed ^ (value + 0x9e3779b9 + (seed << 6) + (seed >> 2)), wrapping on 32 bits.
inline uint32_t hashCombine(uint32_t seed, uint32_t value) {
  return seed ^ (value + 0x9e3779b9U + (seed << 6) + (seed >> 2));
}

/// The id of one token: `murmurHash3` of its bytes with seed 341.
inline uint32_t hashToken(std::string_view token) {
  return murmurHash3(token.data(), static_cast<uint32_t>(token.size()), kTokenHashSeed);
}

/// The ids of `tokens`, in order.
inline std::vector<uint32_t> hashTokens(const std::vector<std::string_view>& tokens) {
  std::vector<uint32_t> ids;
  ids.reserve(tokens.size());
  for (std::string_view token : tokens) {
    ids.push_back(hashToken(token));
  }
  return ids;
}

/// The ids of `tokens`, in order.
inline std::vector<uint32_t> hashTokens(const std::vector<std::string>& tokens) {
  std::vector<uint32_t> ids;
  ids.reserve(tokens.size());
  for (const std::string& token : tokens) {
    ids.push_back(hashToken(token));
  }
  return ids;
}

/**
 * Map from id back to token text, for explanations. When two tokens share an id the later one
 * wins.
 */
inline std::unordered_map<uint32_t, std::string> buildHashToTokenMap(
    const std::vector<std::string>& tokens) {
  std::unordered_map<uint32_t, std::string> map;
  map.reserve(tokens.size());
  for (const std::string& token : tokens) {
    map[hashToken(token)] = token;
  }
  return map;
}

/// Replaces every id in `ids` by id mod `dim`. Throws std::invalid_argument when `dim` is 0.
inline void modTokens(std::vector<uint32_t>& ids, uint32_t dim) {
  if (dim == 0) {
    throw std::invalid_argument("The dimension to fold token ids into must be at least 1.");
  }
  for (uint32_t& id : ids) {
    id %= dim;
  }
}

/**
 * Appends to the s unigram `ids` the s − n + 1 ids of their n-grams in window order, each the
 * left fold of `hashCombine` over its window. With n ≤ 1 or fewer than n ids, returns `ids`
 * unchanged.
 */
inline std::vector<uint32_t> ngrams(std::vector<uint32_t> ids, uint32_t n) {
  const size_t size = ids.size();
  if (n <= 1 || size < n) {
    return ids;
  }
  const size_t num_windows = size - n + 1;
  ids.reserve(size + num_windows);
  for (size_t start = 0; start < num_windows; ++start) {
    uint32_t h = ids[start];
    for (size_t j = 1; j < n; ++j) {
      h = hashCombine(h, ids[start + j]);
    }
    ids.push_back(h);
  }
  return ids;
}

/**
 * Ids of all unordered pairs of the `count` ids at `ids`, a token with itself included:
 * hashCombine(ids[j], ids[i]) for i in [0, count) and j in [0, i], in that order, so
 * count·(count + 1)/2 ids.
 */
inline std::vector<uint32_t> pairgrams(const uint32_t* ids, uint32_t count) {
  std::vector<uint32_t> pairs;
  pairs.reserve(static_cast<uint64_t>(count) * (static_cast<uint64_t>(count) + 1) / 2);
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t j = 0; j <= i; ++j) {
      pairs.push_back(hashCombine(ids[j], ids[i]));
    }
  }
  return pairs;
}

/**
 * One (id, number of occurrences) pair per distinct id of `ids`, ascending by id. Sorts the
 * caller's `ids` in place.
 */
inline std::vector<std::pair<uint32_t, float>> sumRepeatedIndices(std::vector<uint32_t>& ids) {
  std::vector<std::pair<uint32_t, float>> counts;
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size();) {
    size_t end = i + 1;
    while (end < ids.size() && ids[end] == ids[i]) {
      ++end;
    }
    counts.emplace_back(ids[i], static_cast<float>(end - i));
    i = end;
  }
  return counts;
}

}  // namespace lumora::text
