// Times LshSearchIndex::queryBatch against the plain way of ranking a query's candidates: gather
// the labels of every bucket it lands in, sort them, count the runs and keep the top_k runs. Both
// hash the queries with the same function on all threads, so the difference is the counting.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "bench_utils.h"
#include "lumora/hashing/HashFunction.h"
#include "lumora/hashtable/VectorHashTable.h"
#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"
#include "lumora/search/LshSearchIndex.h"

using lumora::TarnBatch;
using lumora::TarnVector;
using lumora::search::LshSearchIndex;

namespace {

using Results = std::pair<std::vector<std::vector<uint32_t>>, std::vector<std::vector<float>>>;

// Sets of k-gram ids: a document draws its k-grams from a skewed vocabulary, so common k-grams
// are shared by many documents and buckets fill unevenly, as with real text.
std::vector<uint32_t> randomKGrams(std::mt19937& generator, uint32_t vocabulary) {
  // Each document draws 20 to 60 k-grams; after duplicates are removed below, it may hold fewer.
  std::uniform_int_distribution<uint32_t> length(20, 60);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<uint32_t> ids;
  uint32_t n = length(generator);
  for (uint32_t i = 0; i < n; i++) {
    // Squaring a uniform draw skews ids toward the low end: u below 0.5 gives an id under
    // vocabulary / 4, so half of all draws land in the lowest quarter of the ids. Since u < 1,
    // every id stays below vocabulary.
    double u = uniform(generator);
    ids.push_back(static_cast<uint32_t>(u * u * vocabulary));
  }
  // Sorting and dropping repeats leaves distinct ids in ascending order; repeats are frequent
  // among the common low ids.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

TarnVector toVector(const std::vector<uint32_t>& ids) {
  // Every k-gram gets weight 1, so a vector is only the set of its ids.
  return TarnVector::makeSparseVector(ids, std::vector<float>(ids.size(), 1.0F));
}

// Ranks each query's candidates by how many of the num_tables buckets it shares with them. The
// score is that count over num_tables, and each query keeps at most top_k labels, in descending
// order of (count, label).
Results sortAndCount(const lumora::hashing::HashFunction& hash_function,
                     const lumora::hashtable::HashTable<uint32_t>& table, const TarnBatch& batch,
                     uint32_t top_k) {
  const uint32_t n = batch.getBatchSize();
  const uint32_t num_tables = table.numTables();
  // Query i's hashes occupy num_tables consecutive slots from i * num_tables. The size_t{}
  // widening keeps that product from overflowing 32 bits.
  std::vector<uint32_t> hashes(size_t{n} * num_tables);
  hash_function.hashBatchParallel(batch, hashes.data());
  Results results;
  results.first.resize(n);
  results.second.resize(n);
#pragma omp parallel for schedule(dynamic, 64)
  for (uint32_t i = 0; i < n; i++) {
    std::vector<uint32_t> labels;
    table.queryByVector(hashes.data() + size_t{i} * num_tables, labels);
    std::sort(labels.begin(), labels.end());
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // (count, label)
    // In the sorted labels, equal labels sit together. For example, [3,3,5,7,7,7] gives the runs
    // (2,3), (1,5) and (3,7).
    for (size_t start = 0; start < labels.size();) {
      size_t end = start;
      while (end < labels.size() && labels[end] == labels[start]) end++;
      runs.emplace_back(static_cast<uint32_t>(end - start), labels[start]);
      start = end;
    }
    size_t keep = std::min<size_t>(top_k, runs.size());
    // Pairs compare by count and then by label, so ties in count put the larger label first. With
    // top_k 2, the runs above become (3,7) then (2,3).
    std::partial_sort(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(keep), runs.end(),
                      std::greater<>());
    for (size_t r = 0; r < keep; r++) {
      results.first[i].push_back(runs[r].second);
      // A label found in 64 of 128 tables scores 0.5.
      results.second[i].push_back(static_cast<float>(runs[r].first) /
                                  static_cast<float>(num_tables));
    }
  }
  return results;
}

}  // namespace

int main() {
  const uint32_t num_vectors = 200000, num_queries = 10000, top_k = 10;
  const uint32_t hashes_per_table = 3, num_tables = 128, range = 100000, reservoir = 256;
  const uint32_t vocabulary = 1 << 20;

  std::mt19937 generator(17);
  std::vector<std::vector<uint32_t>> documents(num_vectors);
  std::vector<TarnVector> vectors;
  vectors.reserve(num_vectors);
  for (auto& ids : documents) {
    ids = randomKGrams(generator, vocabulary);
    vectors.push_back(toVector(ids));
  }
  // Vector i is given label i, so a result names the index of a document.
  TarnBatch data(std::move(vectors));
  std::vector<uint32_t> labels(num_vectors);
  for (uint32_t i = 0; i < num_vectors; i++) labels[i] = i;

  // Queries are indexed documents with a third of their k-grams replaced.
  std::uniform_int_distribution<uint32_t> pick(0, num_vectors - 1);
  std::uniform_int_distribution<uint32_t> any_id(0, vocabulary - 1);
  std::vector<TarnVector> query_vectors;
  for (uint32_t q = 0; q < num_queries; q++) {
    // Index 0 and every third k-gram after it are replaced with any id. The list is then re-sorted
    // and deduplicated, because the new ids break the order and may collide.
    std::vector<uint32_t> ids = documents[pick(generator)];
    for (size_t j = 0; j < ids.size(); j += 3) ids[j] = any_id(generator);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    query_vectors.push_back(toVector(ids));
  }
  TarnBatch queries(std::move(query_vectors));

  auto hash_function =
      LshSearchIndex::makeHashFunction("minhash", num_tables, hashes_per_table, range);
  LshSearchIndex index(hash_function, reservoir);
  auto build_start = std::chrono::steady_clock::now();
  index.addBatch(data, labels);
  double build_time =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();

  // The baseline's buckets: the same hashes without reservoir, so outputs agree as long as no
  // bucket reached the reservoir size.
  std::vector<uint32_t> hashes(size_t{num_vectors} * num_tables);
  hash_function->hashBatchParallel(data, hashes.data());
  auto plain_table = lumora::hashtable::VectorHashTable<uint32_t, false>::make(num_tables, range);
  plain_table->insert(num_vectors, labels.data(), hashes.data());
  // Hashes are stored vector by vector, num_tables per vector, so i % num_tables is the table.
  // Each (table, bucket) pair gets its own counter, which finds the largest bucket to check
  // against the reservoir.
  std::vector<uint32_t> bucket_sizes(size_t{num_tables} * range, 0);
  for (size_t i = 0; i < hashes.size(); i++) bucket_sizes[(i % num_tables) * range + hashes[i]]++;
  uint32_t largest_bucket = *std::max_element(bucket_sizes.begin(), bucket_sizes.end());

  Results fast, slow;
  double fast_time =
      lumora::bench::bestSeconds(3, [&] { fast = index.queryBatch(queries, top_k, false); });
  double slow_time = lumora::bench::bestSeconds(
      3, [&] { slow = sortAndCount(*hash_function, *plain_table, queries, top_k); });

  // Hashing the queries is timed alone, so it can be subtracted from both timings to leave only
  // the ranking.
  std::vector<uint32_t> query_hashes(size_t{num_queries} * num_tables);
  double hash_time = lumora::bench::bestSeconds(
      3, [&] { hash_function->hashBatchParallel(queries, query_hashes.data()); });

  // The outputs are compared only when no bucket exceeded the reservoir size.
  bool comparable = largest_bucket <= reservoir;
  uint32_t sampled = 0, differing = 0;
  // Every seventh query is checked, 1429 of the 10000, and the scores must match as exact floats.
  for (uint32_t q = 0; q < num_queries; q += 7) {
    sampled++;
    if (fast.first[q] != slow.first[q] || fast.second[q] != slow.second[q]) differing++;
  }
  size_t candidates = 0;
  for (const auto& list : fast.first) candidates += list.size();

  std::printf(
      "LshSearchIndex::queryBatch, %u vectors, minhash %u x %u, range %u, reservoir %u, %u "
      "queries, top_k %u, %d threads (build %.2f s, largest bucket %u, %.1f results/query):\n"
      "  queryBatch %.4f s vs sort-and-count %.4f s: %.2fx (%u sampled queries, %s)\n"
      "  of which hashing the queries %.4f s; ranking alone %.4f s vs %.4f s: %.2fx\n",
      num_vectors, hashes_per_table, num_tables, range, reservoir, num_queries, top_k,
      omp_get_max_threads(), build_time, largest_bucket,
      static_cast<double>(candidates) / num_queries, fast_time, slow_time, slow_time / fast_time,
      sampled,
      !comparable      ? "buckets overflowed the reservoir, outputs not comparable"
      : differing == 0 ? "equal outputs"
                       : "OUTPUTS DIFFER",
      hash_time, fast_time - hash_time, slow_time - hash_time,
      (slow_time - hash_time) / (fast_time - hash_time));
  // A failed or impossible comparison makes the exit status 1.
  return comparable && differing == 0 ? 0 : 1;
}
