/*
 * Turns numpy arrays into in-memory datasets of `TarnBatch`es. Dense and sparse vectors point into
 * the array buffers, and `NumpyInMemoryDataset` holds one reference to each viewed array until it
 * is destroyed. `numpyToTarnDataset` picks the float32 dense, uint32 token or sparse-tuple path.
 * Each path checks batch size and shapes, then `makeBatches` fills the batches in parallel. Token
 * rows are copied into their vectors, so that path keeps no arrays.
 */
#include "lumora/dataset/python/NumpyInMemoryDataset.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "lumora/module/Check.h"
#include "lumora/module/TarnVector.h"
#include "lumora/module/parallel.h"

namespace py = pybind11;

namespace lumora::dataset::numpy {

namespace {

using FloatArray = py::array_t<float, py::array::c_style>;
using UintArray = py::array_t<uint32_t, py::array::c_style>;

std::string typeString(const py::handle& object) {
  return py::str(py::type::handle_of(object)).cast<std::string>();
}

// Subclasses (matrices, masked arrays) are refused on purpose: only the exact array type counts.
bool isNumpyArray(const py::handle& object) {
  return typeString(object) == "<class 'numpy.ndarray'>";
}

std::string dtypeString(const py::handle& array) {
  return py::str(array.attr("dtype")).cast<std::string>();
}

/**
 * Rows [0, num_rows) in batches of `batch_size`, made by `make_row(row)` in parallel over the
 * batches. `make_row` only reads raw memory, so no Python object is touched by the workers.
 */
template <class MakeRow>
std::vector<TarnBatch> makeBatches(uint64_t num_rows, uint64_t batch_size, MakeRow make_row) {
  // Rounds up so a partial last batch still forms: 10 rows with `batch_size` 4 give 3 batches, the
  // last covering rows 8 and 9 (`end = 8 + min(4, 2)`). `batch_size` must be nonzero, which every
  // caller checks first; 0 rows give no batches.
  uint64_t num_batches = num_rows / batch_size + (num_rows % batch_size != 0 ? 1 : 0);
  std::vector<TarnBatch> batches(num_batches);
  // Each worker writes only `batches[b]`, so the preallocated vector needs no locking.
  parallelFor(0, static_cast<int64_t>(num_batches), [&](int64_t b) {
    uint64_t begin = static_cast<uint64_t>(b) * batch_size;
    uint64_t end = begin + std::min(batch_size, num_rows - begin);
    std::vector<TarnVector> vectors;
    vectors.reserve(end - begin);
    for (uint64_t row = begin; row < end; row++) {
      vectors.push_back(make_row(row));
    }
    batches[b] = TarnBatch(std::move(vectors));
  });
  return batches;
}

// Row widths must fit in the `uint32` width given to each vector; wider rows are rejected before
// any batch is built.
uint32_t rowLength(py::ssize_t extent) {
  LUMORA_CHECK_ARG(static_cast<uint64_t>(extent) <= std::numeric_limits<uint32_t>::max(),
                   fmt::format("A row holds at most {} values, but the array has rows of {}.",
                               std::numeric_limits<uint32_t>::max(), extent));
  return static_cast<uint32_t>(extent);
}

/// The first dimension, which must be backed by memory (a (k, 0) array has none).
template <class Array>
uint64_t firstDimension(const Array& array) {
  // For a 1D array, size equals `shape(0)`. The check rejects arrays such as shape (3, 0), whose
  // buffer has nothing to read.
  auto length = static_cast<uint64_t>(array.shape(0));
  LUMORA_CHECK_ARG(static_cast<uint64_t>(array.size()) >= length,
                   "The arrays of a sparse tuple must hold at least one element per entry of "
                   "their first dimension.");
  return length;
}

}  // namespace

// Releasing each `py::object` hands its reference to `kept_arrays_`, so the reference outlives the
// argument vector and is dropped only by the destructor.
NumpyInMemoryDataset::NumpyInMemoryDataset(std::vector<TarnBatch>&& batches,
                                           std::vector<py::object> kept_arrays)
    : InMemoryDataset(std::move(batches)) {
  kept_arrays_.reserve(kept_arrays.size());
  for (py::object& array : kept_arrays) {
    kept_arrays_.push_back(array.release().ptr());
  }
}

// May run on a thread without the GIL, so the GIL is taken before references are dropped. An empty
// list, as for token datasets, returns early without touching the GIL.
NumpyInMemoryDataset::~NumpyInMemoryDataset() {
  // After the interpreter has begun finalising, touching reference counts is undefined; the
  // process is ending, so the arrays are leaked instead.
  if (kept_arrays_.empty() || !Py_IsInitialized()) {
    return;
  }
  PyGILState_STATE state = PyGILState_Ensure();
  for (PyObject* array : kept_arrays_) {
    Py_DECREF(array);
  }
  PyGILState_Release(state);
}

// Dispatches on the exact type: an ndarray by dtype to the dense or token path, and a plain tuple
// to the sparse path. Anything else, including a list of arrays or a tuple subclass, is rejected
// with its type name.
InMemoryDatasetPtr numpyToTarnDataset(const py::object& data, uint64_t batch_size) {
  checkBatchSizeNotZero(batch_size);
  if (isNumpyArray(data)) {
    std::string dtype = dtypeString(data);
    if (dtype == "float32") {
      // Building the C-contiguous `array_t` may convert or copy the input, as for a transposed
      // view; the dataset then views and keeps that result.
      return denseNumpyToDataset(FloatArray(data), batch_size);
    }
    if (dtype == "uint32") {
      return tokenNumpyToDataset(UintArray(data), batch_size);
    }
    // "recieved" is the established spelling of this message.
    throw std::invalid_argument(
        "Expected a numpy array of type uint32 or float32 but instead recieved a numpy array of "
        "type " +
        dtype);
  }
  if (typeString(data) == "<class 'tuple'>") {
    return sparseTupleToDataset(py::reinterpret_borrow<py::tuple>(data), batch_size);
  }
  throw std::invalid_argument(
      "Expected a numpy array or a tuple of numpy arrays, but instead received an object of "
      "type " +
      typeString(data));
}

NumpyInMemoryDatasetPtr denseNumpyToDataset(const FloatArray& data, uint64_t batch_size) {
  checkBatchSizeNotZero(batch_size);
  LUMORA_CHECK_ARG(data.ndim() <= 2,
                   "For now, Numpy dense data must be 2D (each row is a dense data vector) or 1D "
                   "(each element is treated as a row).");
  // A 0D array passes the `ndim <= 2` check but has no rows, so it is rejected here.
  if (data.ndim() == 0) {
    throw std::out_of_range("A dense array needs at least one dimension.");
  }
  auto num_rows = static_cast<uint64_t>(data.shape(0));
  // A 1D array becomes rows of one value each. Shape (5,) gives 5 rows with `dim` 1; shape (5, 3)
  // gives 5 rows with `dim` 3, and row 4 starts at `values + 12`.
  uint32_t dim = data.ndim() == 2 ? rowLength(data.shape(1)) : 1;
  // Read-only arrays are accepted; the vectors never write through their views.
  auto* values = const_cast<float*>(data.data());

  auto batches = makeBatches(num_rows, batch_size, [values, dim](uint64_t row) {
    return TarnVector(nullptr, values + row * dim, nullptr, dim);
  });
  // The kept array is the one the pointers came from, so its buffer stays valid while the dataset
  // lives.
  return std::make_shared<NumpyInMemoryDataset>(std::move(batches), std::vector<py::object>{data});
}

NumpyInMemoryDatasetPtr tokenNumpyToDataset(const UintArray& data, uint64_t batch_size) {
  checkBatchSizeNotZero(batch_size);
  LUMORA_CHECK_ARG(data.ndim() == 1 || data.ndim() == 2, "Expected 1D or 2D array of tokens.");
  auto num_rows = static_cast<uint64_t>(data.shape(0));
  uint32_t dim = data.ndim() == 2 ? rowLength(data.shape(1)) : 1;
  const uint32_t* tokens = data.data();

  auto batches = makeBatches(num_rows, batch_size, [tokens, dim](uint64_t row) {
    // Unlike the dense path, each vector has its own storage for `dim` entries. The tokens become
    // its active neurons, and every activation is 1.0; row 2 of an (n, 4) array copies `tokens[8]`
    // to `tokens[11]`.
    TarnVector vector(dim, /* is_dense= */ false, /* has_gradients= */ false);
    std::copy_n(tokens + row * dim, dim, vector.active_neurons);
    std::fill_n(vector.activations, dim, 1.0F);
    return vector;
  });
  // The vectors own copies of the tokens, so nothing needs to be kept.
  return std::make_shared<NumpyInMemoryDataset>(std::move(batches), std::vector<py::object>{});
}

NumpyInMemoryDatasetPtr sparseTupleToDataset(const py::tuple& data, uint64_t batch_size) {
  // Checks only the tuple's length and dtypes; lengths, offsets and batch size are checked by
  // `sparseNumpyToDataset`.
  LUMORA_CHECK_ARG(data.size() == 3,
                   "If passing in a tuple to specify a sparse dataset, you must pass in a tuple "
                   "of 3 arrays (indices, values, offsets), but you passed in a tuple of "
                   "length: " +
                       std::to_string(data.size()));
  for (size_t i = 0; i < 3; i++) {
    LUMORA_CHECK_ARG(isNumpyArray(data[i]),
                     "If passing in a tuple to specify a sparse dataset, the tuple must be of 3 "
                     "numpy arrays (indices, values, offsets), but you passed in a non numpy "
                     "array for one of the tuple elements.");
  }
  LUMORA_CHECK_ARG(dtypeString(data[0]) == "uint32",
                   "The first element of a tuple for conversion must be a uint32 numpy array");
  LUMORA_CHECK_ARG(dtypeString(data[1]) == "float32",
                   "The second element of a tuple for conversion must be a float32 numpy array");
  LUMORA_CHECK_ARG(dtypeString(data[2]) == "uint32",
                   "The third element of a tuple for conversion must be a uint32 numpy array");
  return sparseNumpyToDataset(UintArray(data[0]), FloatArray(data[1]), UintArray(data[2]),
                              batch_size);
}

NumpyInMemoryDatasetPtr sparseNumpyToDataset(const UintArray& indices, const FloatArray& values,
                                             const UintArray& offsets, uint64_t batch_size) {
  checkBatchSizeNotZero(batch_size);
  // Offsets have one more entry than there are rows: [0, 2, 2, 5] gives 3 rows of 2, 0 and 3
  // entries, with a total of 5, so indices and values need exactly 5 entries each.
  uint64_t num_offsets = firstDimension(offsets);
  LUMORA_CHECK_ARG(num_offsets != 0,
                   "Offsets array must be at least of size 1, since it has n + 1 entries (where n "
                   "is the number of vectors in the sparse dataset)");
  uint64_t num_rows = num_offsets - 1;
  const uint32_t* offset = offsets.data();
  // Read only after `num_offsets != 0` and the memory check in `firstDimension`, so
  // `offset[num_rows]` lies inside the array.
  uint64_t total = offset[num_rows];
  uint64_t num_indices = firstDimension(indices);
  uint64_t num_values = firstDimension(values);
  LUMORA_CHECK_ARG(total == num_indices,
                   fmt::format("According to the offsets array, the flattened indices array "
                               "should be of length {}, but it is actually of length {}",
                               total, num_indices));
  LUMORA_CHECK_ARG(total == num_values,
                   fmt::format("According to the offsets array, the flattened values array "
                               "should be of length {}, but it is actually of length {}",
                               total, num_values));
  // With the last offset equal to both lengths, non-decreasing offsets keep every row inside
  // the arrays.
  for (uint64_t i = 0; i < num_rows; i++) {
    // For [0, 2, 2, 5] every step holds; [0, 3, 2, 5] fails at `i = 1`, since row 1 would have a
    // negative length.
    LUMORA_CHECK_ARG(offset[i] <= offset[i + 1],
                     fmt::format("Offsets must not decrease, but offset {} is {} and offset {} is "
                                 "{}.",
                                 i, offset[i], i + 1, offset[i + 1]));
  }
  // Entries before a first offset above 0 would belong to no row and be dropped unseen.
  LUMORA_CHECK_ARG(offset[0] == 0,
                   fmt::format("The first offset must be 0, but it is {}.", offset[0]));

  auto* index_data = const_cast<uint32_t*>(indices.data());
  auto* value_data = const_cast<float*>(values.data());
  // Captures the raw pointers by value. In the example, row 2 starts at `begin = 2` and has length
  // 5 - 2 = 3.
  auto batches = makeBatches(num_rows, batch_size, [=](uint64_t row) {
    uint32_t begin = offset[row];
    return TarnVector(index_data + begin, value_data + begin, nullptr, offset[row + 1] - begin);
  });
  // The converted arrays are the ones kept, which match the pointers taken above.
  return std::make_shared<NumpyInMemoryDataset>(std::move(batches),
                                                std::vector<py::object>{indices, values, offsets});
}

}  // namespace lumora::dataset::numpy
