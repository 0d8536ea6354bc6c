/*
 * Exposes the document index and beam search to Python as the `search` submodule. Every numpy
 * argument is forced to a C-contiguous float array, wrapped in a dataset whose single batch holds
 * all of its rows, and that batch goes to `PyDocSearch`. Query results come back as (doc_id,
 * doc_text) pairs and are turned into a numpy array. The `add_doc` and `query` overloads without
 * centroid ids let the index find the nearest centroids; the overloads with ids pass the caller's
 * ids through, and the index checks them.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumora/dataset/python/NumpyInMemoryDataset.h"
#include "lumora/search/BeamSearch.h"
#include "lumora/search/python/Bindings.h"
#include "lumora/search/python/PyDocSearch.h"

namespace py = pybind11;

namespace lumora::search::python {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// beamSearch takes the raw data pointer and the dimensions separately, so the shape is copied out
// as int64 values in axis order.
std::vector<int64_t> shapeOf(const FloatArray& array) {
  return std::vector<int64_t>(array.shape(), array.shape() + array.ndim());
}

// Because `FloatArray` uses c_style with forcecast, pybind11 may convert the argument into a new
// contiguous float array; `data()` then walks rows in the order that `shapeOf` describes.
std::vector<std::vector<Beam>> beamSearchNumpy(const FloatArray& probabilities,
                                               const FloatArray& transition_matrix,
                                               uint32_t beam_size) {
  return beamSearch(probabilities.data(), shapeOf(probabilities), transition_matrix.data(),
                    shapeOf(transition_matrix), beam_size);
}

/// Every embedding array becomes one batch of dense rows, viewed in place.
constexpr uint64_t kWholeArrayBatch = 4294967295;

/**
 * Runs `fn` on the embeddings as one batch; the dataset that views the array lives for the call.
 */
template <class Fn>
auto withBatch(const FloatArray& embeddings, Fn&& fn) {
  // The dataset lives only inside this call, so `fn` must return something that does not point
  // into the batch; the results below are strings and ids returned by value.
  auto dataset = dataset::numpy::numpyToTarnDataset(embeddings, kWholeArrayBatch);
  // Batch 0 is the only batch that is read; at that batch size it holds every row.
  return fn(dataset->at(0));
}

// numpy.array over a list of 2-tuples of str gives an (n, 2) string array. An empty result gives
// an empty one-dimensional array, not a (0, 2) one.
py::object toNumpy(const std::vector<std::pair<std::string, std::string>>& results) {
  py::list rows;
  for (const auto& [doc_id, doc_text] : results) {
    rows.append(py::make_tuple(doc_id, doc_text));
  }
  return py::module_::import("numpy").attr("array")(rows);
}

}  // namespace

// All the bindings are registered on a new `search` child of the given module.
void createSearchSubmodule(py::module_& module) {
  py::module_ search = module.def_submodule("search");

  // The unique_ptr holder matches both the constructor factory and `deserializeFromFile`, which
  // return unique_ptr; the C++ class cannot be copied.
  py::class_<PyDocSearch, std::unique_ptr<PyDocSearch>>(
      search, "DocRetrieval",
      "The DocRetrieval module allows you to build, query, save, and load a semantic document "
      "search index.")
      .def(py::init([](const std::vector<std::vector<float>>& centroids, uint32_t hashes_per_table,
                       uint32_t num_tables, uint32_t dense_input_dimension) {
             // Python passes centroids first, but the C++ constructor takes them last. Its
             // std::invalid_argument for bad sizes reaches Python as ValueError through pybind11's
             // standard translation.
             return std::make_unique<PyDocSearch>(hashes_per_table, num_tables,
                                                  dense_input_dimension, centroids);
           }),
           py::arg("centroids"), py::arg("hashes_per_table"), py::arg("num_tables"),
           py::arg("dense_input_dimension"),
           "Constructs a new DocRetrieval index. Centroids should be a two-dimensional array of "
           "floats, where each row is of length dense_input_dimension (the dimension of the "
           "document embeddings). hashes_per_table and num_tables are hyperparameters for the doc "
           "sketches. Roughly, increase num_tables to increase accuracy at thecost of speed and "
           "memory (you can try powers of 2; a good starting value is 32). Hashes_per_table should "
           "be around log_2 the averagedocument size (by number of embeddings).")
      .def(
          "add_doc",
          [](PyDocSearch& index, const std::string& doc_id, const std::string& doc_text,
             const FloatArray& doc_embeddings) {
            return withBatch(doc_embeddings, [&](const TarnBatch& batch) {
              // With k = 1, getNearestCentroids returns the distinct nearest centroids in
              // ascending order. A document whose ten vectors all fall nearest centroid 4 is
              // therefore listed once under 4, whereas the explicit-id overload would list it ten
              // times. The vectors are also checked here, before `addDocument` runs.
              return index.addDocument(batch, index.getNearestCentroids(batch, 1), doc_id,
                                       doc_text);
            });
          },
          py::arg("doc_id"), py::arg("doc_text"), py::arg("doc_embeddings"),
          "Adds a new document to the DocRetrieval index. If the doc_id already exists in the "
          "index, this will overwrite it. The doc_embeddings should be a two dimensional numpy "
          "array of the document's embeddings. Each row should be of length dense_input_dimension. "
          "doc_text is only needed if you want it to be retrieved in calls to get_doc and query. "
          "Returns true if thiswas a new document and false otherwise.")
      .def(
          "add_doc",
          [](PyDocSearch& index, const std::string& doc_id, const std::string& doc_text,
             const FloatArray& doc_embeddings, const std::vector<uint32_t>& doc_centroid_ids) {
            return withBatch(doc_embeddings, [&](const TarnBatch& batch) {
              // Ids go through unchanged, so repeats count. An id at or beyond the number of
              // centroids raises std::out_of_range, which pybind11 turns into IndexError.
              return index.addDocument(batch, doc_centroid_ids, doc_id, doc_text);
            });
          },
          py::arg("doc_id"), py::arg("doc_text"), py::arg("doc_embeddings"),
          py::arg("doc_centroid_ids"),
          "A normal add, except also accepts the ids of the closest centroidto each of the "
          "doc_embeddings if these are precomputed (helpful for batch adds).")
      .def("delete_doc", &PyDocSearch::deleteDocument, py::arg("doc_id"),
           "Delete the document with the passed doc_id if such a document exists, otherwise this "
           "is a NOOP. Returns true if the document was succesfully deleted, false if no document "
           "with doc_id was found.")
      .def("get_doc", &PyDocSearch::getDocument, py::arg("doc_id"),
           "Returns the doc_text of the document with doc_id, or None if no document with doc_id "
           "was found.")
      .def(
          "query",
          [](const PyDocSearch& index, const FloatArray& query_embeddings, uint32_t top_k,
             uint32_t num_to_rerank) {
            // The pairs are copied out of the batch scope by value, so they can be converted after
            // the dataset is gone.
            return toNumpy(withBatch(query_embeddings, [&](const TarnBatch& batch) {
              return index.query(batch, top_k, num_to_rerank);
            }));
          },
          py::arg("query_embeddings"), py::arg("top_k"), py::arg("num_to_rerank") = 8192,
          "Finds the best top_k documents that are most likely to semantically answer the query. "
          "There is an additional optional parameter here called num_to_rerank that represents how "
          "many documents you want us to internally rerank. The default of 8192 is fine for most "
          "use cases.")
      .def(
          "query",
          [](const PyDocSearch& index, const FloatArray& query_embeddings,
             const std::vector<uint32_t>& query_centroid_ids, uint32_t top_k,
             uint32_t num_to_rerank) {
            return toNumpy(withBatch(query_embeddings, [&](const TarnBatch& batch) {
              // The caller's centroid ids replace the `num_probed_centroids` nearest centroids
              // that `query` would probe.
              return index.queryWithCentroids(batch, query_centroid_ids, top_k, num_to_rerank);
            }));
          },
          py::arg("query_embeddings"), py::arg("query_centroid_ids"), py::arg("top_k"),
          py::arg("num_to_rerank") = 8192,
          "A normal query, except also accepts the ids of the closest centroidto each of the "
          "query_embeddings")
      .def("serialize_to_file", &PyDocSearch::serializeToFile, py::arg("output_path"),
           "Serialize the DocRetrieval index to a file.")
      .def_static("deserialize_from_file", &PyDocSearch::deserializeFromFile, py::arg("input_path"),
                  "Deserialize the DocRetrieval index from a file.");

  // The module-level function takes numpy arrays for both the probabilities and the transition
  // matrix.
  search.def("beam_search", &beamSearchNumpy, py::arg("probabilities"),
             py::arg("transition_matrix"), py::arg("beam_size"));
}

}  // namespace lumora::search::python
