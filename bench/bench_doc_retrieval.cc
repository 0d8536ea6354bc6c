// Times the median latency of a DocRetrieval query on all cores against one thread. Each document
// vector lies near its own random centroid and each query is a noisy copy of a document, so the
// probed centroids list far more documents than num_to_rerank and the rerank is full.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lumora/module/TarnBatch.h"
#include "lumora/module/TarnVector.h"
#include "lumora/search/python/PyDocSearch.h"

using lumora::TarnBatch;
using lumora::TarnVector;
using lumora::search::python::PyDocSearch;

namespace {

// Builds a synthetic PyDocSearch index and times its query path. main draws the centroids, makes
// each Document with makeDocument, passes its vectors and their centroid ids to addDocument, and
// keeps a perturbed copy of every 400th document as a query. toBatch turns raw float rows into the
// TarnBatch that both addDocument and query take. medianQuerySeconds runs once as a warm-up, then
// once on all cores and once on one thread, with the OpenMP thread count set before each run.
struct Document {
  std::vector<std::vector<float>> vectors;
  std::vector<uint32_t> centroid_ids;
};

TarnBatch toBatch(const std::vector<std::vector<float>>& vectors) {
  std::vector<TarnVector> list;
  list.reserve(vectors.size());
  for (const auto& v : vectors) list.push_back(TarnVector::makeDenseVector(v));
  return TarnBatch(std::move(list));
}

double medianQuerySeconds(const PyDocSearch& index, const std::vector<TarnBatch>& queries,
                          uint32_t top_k, uint32_t num_to_rerank) {
  std::vector<double> latencies;
  for (const TarnBatch& query : queries) {
    auto start = std::chrono::steady_clock::now();
    auto answer = index.query(query, top_k, num_to_rerank);
    latencies.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Printing on an empty answer uses the result, so the timed query has an observable effect.
    if (answer.empty()) std::printf("empty answer\n");
  }
  std::sort(latencies.begin(), latencies.end());
  // The latencies are sorted, so this is the upper median: with 50 queries it is index 25.
  return latencies[latencies.size() / 2];
}

}  // namespace

int main() {
  const uint32_t num_documents = 20000, vectors_per_document = 32, dim = 128;
  const uint32_t num_centroids = 1024, num_to_rerank = 8192, top_k = 10, num_queries = 50;
  const uint32_t hashes_per_table = 8, num_tables = 16, clusters_per_document = 32;

  std::mt19937 generator(17);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  std::vector<std::vector<float>> centroids(num_centroids, std::vector<float>(dim));
  for (auto& centroid : centroids) {
    for (float& v : centroid) v = normal(generator);
  }

  std::uniform_int_distribution<uint32_t> pick_centroid(0, num_centroids - 1);
  auto makeDocument = [&](std::mt19937& g) {
    Document document;
    std::vector<uint32_t> clusters(clusters_per_document);
    // The draws are independent, so one document may repeat a centroid.
    for (uint32_t& c : clusters) c = pick_centroid(g);
    for (uint32_t v = 0; v < vectors_per_document; v++) {
      // clusters_per_document equals vectors_per_document (32), so v % 32 is v and each vector
      // gets its own drawn cluster.
      uint32_t c = clusters[v % clusters_per_document];
      std::vector<float> vector(dim);
      // The noise has standard deviation 0.3 per coordinate, small against the unit-variance
      // centroids, so each vector stays closest to its own centroid.
      for (uint32_t d = 0; d < dim; d++) vector[d] = centroids[c][d] + 0.3F * normal(g);
      document.vectors.push_back(std::move(vector));
      document.centroid_ids.push_back(c);
    }
    return document;
  };

  PyDocSearch index(hashes_per_table, num_tables, dim, centroids);
  std::vector<TarnBatch> queries;
  auto build_start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < num_documents; i++) {
    Document document = makeDocument(generator);
    // 20000 / 50 = 400, so documents 0, 400, …, 19600 become the 50 queries.
    if (i % (num_documents / num_queries) == 0 && queries.size() < num_queries) {
      // The query is a copy, so the noise below leaves the indexed document unchanged.
      std::vector<std::vector<float>> query = document.vectors;
      for (auto& vector : query) {
        // Query noise draws from the shared generator, which shifts the random stream for every
        // later document.
        for (float& v : vector) v += 0.1F * normal(generator);
      }
      queries.push_back(toBatch(query));
    }
    index.addDocument(toBatch(document.vectors), document.centroid_ids, std::to_string(i),
                      "text " + std::to_string(i));
  }
  double build_time =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - build_start).count();

  // This is for the printed report only: it counts how many documents the first query's 2 nearest
  // centroids offer, capped at num_to_rerank.
  std::vector<uint32_t> probed = index.getNearestCentroids(queries.front(), 2);
  size_t candidates = index.topCandidatesFromCentroids(probed, num_to_rerank).size();

  const int cores = omp_get_num_procs();
  omp_set_num_threads(cores);
  medianQuerySeconds(index, queries, top_k, num_to_rerank);  // warm up
  double parallel_p50 = medianQuerySeconds(index, queries, top_k, num_to_rerank);
  omp_set_num_threads(1);
  double serial_p50 = medianQuerySeconds(index, queries, top_k, num_to_rerank);
  // Restores the full thread count after the single-thread run.
  omp_set_num_threads(cores);

  // A value above 1 means the parallel run was faster. The 0.5 × cores target is only printed,
  // never checked.
  double speedup = serial_p50 / parallel_p50;
  std::printf(
      "DocRetrieval query p50, %u documents x %u vectors, dim %u, %u centroids, num_to_rerank %u, "
      "top_k %u, %u queries (build %.1f s, %zu documents reranked by the first query):\n"
      "  %d threads %.2f ms vs 1 thread %.2f ms: %.2fx (target %.1fx = 0.5 x cores)\n",
      num_documents, vectors_per_document, dim, num_centroids, num_to_rerank, top_k, num_queries,
      build_time, candidates, cores, parallel_p50 * 1e3, serial_p50 * 1e3, speedup, 0.5 * cores);
  return 0;
}
