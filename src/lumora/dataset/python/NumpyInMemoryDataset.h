#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "lumora/dataset/loading/InMemoryDataset.h"

namespace lumora::dataset::numpy {

/**
 * An `InMemoryDataset` whose vectors view the memory of numpy arrays, which it keeps alive
 * (Python `NumpyInMemoryDataset`, handed to Python typed as `TarnDataset`). The vectors never
 * free that memory; the arrays are released when the dataset is destroyed.
 *
 * The references are released with the interpreter lock taken (re-entrantly), and only while
 * the interpreter is still initialised: a dataset that outlives the interpreter leaks them
 * rather than touching a finalised runtime. Copying is disabled, and a dataset must be dropped on
 * a thread that may take the interpreter lock (never inside an OpenMP region).
 */
class NumpyInMemoryDataset final : public InMemoryDataset {
 public:
  /**
   * @param batches     the batches, checked as by `InMemoryDataset`
   * @param kept_arrays the arrays the vectors point into; empty when the vectors own their data
   */
  NumpyInMemoryDataset(std::vector<TarnBatch>&& batches, std::vector<pybind11::object> kept_arrays);

  NumpyInMemoryDataset(const NumpyInMemoryDataset&) = delete;
  NumpyInMemoryDataset& operator=(const NumpyInMemoryDataset&) = delete;
  NumpyInMemoryDataset(NumpyInMemoryDataset&&) = delete;
  NumpyInMemoryDataset& operator=(NumpyInMemoryDataset&&) = delete;
  ~NumpyInMemoryDataset();

 private:
  std::vector<PyObject*> kept_arrays_;  ///< owned references
};

using NumpyInMemoryDatasetPtr = std::shared_ptr<NumpyInMemoryDataset>;

/**
 * Python `from_numpy`: a float32 array of dense rows (1D: one value per row; 2D: one row per
 * row) and a tuple (indices uint32, values float32, offsets uint32) of sparse rows become views;
 * a uint32 array of token rows is copied into sparse vectors of activations 1.0. Rows are
 * batched in order, `batch_size` per batch.
 * @throws std::invalid_argument for `batch_size` 0, other types or dtypes, and malformed arrays
 */
InMemoryDatasetPtr numpyToTarnDataset(const pybind11::object& data, uint64_t batch_size);

/// Dense rows of a C-contiguous float32 array, viewed in place.
NumpyInMemoryDatasetPtr denseNumpyToDataset(
    const pybind11::array_t<float, pybind11::array::c_style>& data, uint64_t batch_size);

/// Token rows of a C-contiguous uint32 array, copied into owning sparse vectors.
NumpyInMemoryDatasetPtr tokenNumpyToDataset(
    const pybind11::array_t<uint32_t, pybind11::array::c_style>& data, uint64_t batch_size);

/// Checks a (indices, values, offsets) tuple and converts it with `sparseNumpyToDataset`.
NumpyInMemoryDatasetPtr sparseTupleToDataset(const pybind11::tuple& data, uint64_t batch_size);

/**
 * Sparse rows in compressed-row form: row i holds the entries from offsets[i] to offsets[i + 1]
 * of the indices and values, viewed in place. Offsets must not decrease and the last must equal
 * the length of both arrays.
 */
NumpyInMemoryDatasetPtr sparseNumpyToDataset(
    const pybind11::array_t<uint32_t, pybind11::array::c_style>& indices,
    const pybind11::array_t<float, pybind11::array::c_style>& values,
    const pybind11::array_t<uint32_t, pybind11::array::c_style>& offsets, uint64_t batch_size);

}  // namespace lumora::dataset::numpy
