/*
 * Builds the Python `columns` submodule: the Column base, its Dimension record, and value and
 * array column classes for tokens, decimals, strings and timestamps, each held by shared_ptr.
 * Token and decimal classes get two constructors: a Python-sequence form registered first and a
 * numpy-array form second. NonArraySequence declines arrays, so an array always reaches the form
 * that reads its buffer in bulk. Arrays of tokens pass through withTokens, which accepts integer
 * and boolean dtypes and range-checks any dtype wider than 32 unsigned bits before the column is
 * built.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lumora/data/ArrayColumn.h"
#include "lumora/data/Column.h"
#include "lumora/data/ValueColumn.h"
#include "lumora/data/column_utils.h"
#include "lumora/data/python/Bindings.h"
#include "lumora/data/python/SequenceCaster.h"

namespace py = pybind11;

namespace lumora::data::python {

namespace {

// With c_style and forcecast, ensure converts or copies the input into a C-ordered buffer of T, so
// data() can be read as one flat row-major run.
template <class T>
using ContiguousArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

template <class T>
using ValueColumnClass = py::class_<ValueColumn<T>, Column, std::shared_ptr<ValueColumn<T>>>;

template <class T>
using ArrayColumnClass = py::class_<ArrayColumn<T>, Column, std::shared_ptr<ArrayColumn<T>>>;

constexpr const char* kExpected1D = "Expected 1D array when creating ValueColumn.";
constexpr const char* kExpected2D = "Expected 2D array when creating ArrayColumn.";

/// Refuses an array whose number of dimensions is not `ndim`, with `message`.
void requireDims(const py::array& data, py::ssize_t ndim, const char* message) {
  // pybind11's standard exception translation raises this std::invalid_argument in Python as
  // ValueError.
  if (data.ndim() != ndim) {
    throw std::invalid_argument(message);
  }
}

/**
 * Calls `use(tokens)` with the array's values in C order as u32 tokens. Integer and boolean
 * dtypes only: a float would be truncated and a negative or wide value wrapped by a cast, so
 * those are refused instead.
 * @throws std::invalid_argument for another dtype or a value out of the token range
 */
template <class Use>
auto withTokens(const py::array& data, Use&& use) {
  const char kind = data.dtype().kind();
  // Booleans and unsigned dtypes of at most four bytes always fit in a u32, so forcecast converts
  // them without checking; a bool becomes 0 or 1.
  if (kind == 'b' || (kind == 'u' && data.itemsize() <= 4)) {
    return use(ContiguousArray<uint32_t>::ensure(data).data());
  }
  // Every signed width is widened to int64 so that checkedTokens sees the exact value. For
  // example, an int8 of -3 stays -3 and is refused instead of wrapping to 4294967293.
  if (kind == 'i') {
    auto values = ContiguousArray<int64_t>::ensure(data);
    // The checked vector is a temporary that lives until the end of this full expression, so the
    // pointer handed to use stays valid for the whole call.
    return use(checkedTokens(values.data(), values.size()).data());
  }
  if (kind == 'u') {
    auto values = ContiguousArray<uint64_t>::ensure(data);
    return use(checkedTokens(values.data(), values.size()).data());
  }
  // Float, string, object and all other dtype kinds end here; for a float64 array the message
  // begins "Invalid token dtype float64".
  throw std::invalid_argument(invalidTokenMessage("dtype " + std::string(py::str(data.dtype()))));
}

/// `__getitem__` and `data` of a value column.
template <class T>
void addValueAccess(ValueColumnClass<T>& column) {
  column.def(
      "__getitem__", [](const ValueColumn<T>& self, uint64_t index) { return self.value(index); },
      "The value of the row at the given index.");
  column.def(
      "data", [](const ValueColumn<T>& self) { return py::cast(self.data()); },
      "A list of all values, in row order.");
}

/// A token or decimal column: a list form, then a one-dimensional array form.
template <class T>
ValueColumnClass<T> numericValueColumn(py::module_& columns, const char* name, const char* doc) {
  ValueColumnClass<T> column(columns, name, doc);
  // Only token columns take a dim; the decimal branch drops it, which lets both constructor forms
  // share this one factory.
  auto make = [](std::vector<T> values, std::optional<uint64_t> dim) {
    if constexpr (std::is_same_v<T, uint32_t>) {
      return ValueColumn<T>::make(std::move(values), dim);
    } else {
      return ValueColumn<T>::make(std::move(values));
    }
  };
  if constexpr (std::is_same_v<T, uint32_t>) {
    column.def(py::init([make](NonArraySequence<T> data, std::optional<uint64_t> dim) {
                 return make(std::move(data.values), dim);
               }),
               py::arg("data"), py::arg("dim") = py::none());
    // This is registered after the list form because pybind11 tries overloads in order. A numpy
    // array is declined by NonArraySequence and so lands here.
    column.def(py::init([make](const py::array& data, std::optional<uint64_t> dim) {
                 requireDims(data, 1, kExpected1D);
                 return withTokens(data, [&](const uint32_t* tokens) {
                   // data.size() counts every element of the array, which equals the token count
                   // because requireDims has already ensured one dimension.
                   return make(std::vector<T>(tokens, tokens + data.size()), dim);
                 });
               }),
               py::arg("data"), py::arg("dim") = py::none());
  } else {
    column.def(py::init([make](NonArraySequence<T> data) {
                 return make(std::move(data.values), std::nullopt);
               }),
               py::arg("data"));
    column.def(py::init([make](const ContiguousArray<T>& data) {
                 requireDims(data, 1, kExpected1D);
                 return make(std::vector<T>(data.data(), data.data() + data.size()), std::nullopt);
               }),
               py::arg("data"));
  }
  addValueAccess(column);
  return column;
}

/// A token-array or decimal-array column: a list-of-lists form, then a two-dimensional array form.
template <class T>
void arrayColumn(py::module_& columns, const char* name, const char* doc) {
  ArrayColumnClass<T> column(columns, name, doc);
  // Each row is converted on its own, so rows of different lengths are passed unchanged to
  // ArrayColumn::make together with dim.
  column.def(py::init([](NonArraySequence<std::vector<T>> data, std::optional<uint64_t> dim) {
               return ArrayColumn<T>::make(std::move(data.values), dim);
             }),
             py::arg("data"), py::arg("dim") = py::none());
  if constexpr (std::is_same_v<T, uint32_t>) {
    column.def(py::init([](const py::array& data, std::optional<uint64_t> dim) {
                 requireDims(data, 2, kExpected2D);
                 return withTokens(data, [&](const uint32_t* tokens) {
                   // shape(0) is the row count and shape(1) the row length, and the tokens arrive
                   // in C order. For a 2x3 array, row 0 is tokens[0..3) and row 1 is tokens[3..6).
                   return ArrayColumn<T>::fromMatrix(tokens, data.shape(0), data.shape(1), dim);
                 });
               }),
               py::arg("data"), py::arg("dim") = py::none());
  } else {
    column.def(py::init([](const ContiguousArray<T>& data, std::optional<uint64_t> dim) {
                 requireDims(data, 2, kExpected2D);
                 return ArrayColumn<T>::fromMatrix(data.data(), data.shape(0), data.shape(1), dim);
               }),
               py::arg("data"), py::arg("dim") = py::none());
  }
  column.def(
      "__getitem__",
      [](const ArrayColumn<T>& self, uint64_t index) {
        RowView<T> row = self.row(index);
        // The result is a fresh one-dimensional array that owns its copy, so it does not alias the
        // column's storage.
        py::array_t<T> values(static_cast<py::ssize_t>(row.size()));
        std::copy(row.begin(), row.end(), values.mutable_data());
        return values;
      },
      "A copy of the row at the given index as a numpy array.");
  column.def(
      "data", [](const ArrayColumn<T>& self) { return py::cast(self.data()); },
      "A list of all rows, each a list, in row order.");
}

}  // namespace

void createColumnsSubmodule(py::module_& data) {
  py::module_ columns = data.def_submodule("columns");

  py::class_<Column, std::shared_ptr<Column>>(columns, "Column",
                                              "The values of one field for every row.")
      .def("dimension", &Column::dimension, "The column's dimension, or None when it has none.")
      .def("__len__", &Column::numRows, "The number of rows.");

  py::class_<ColumnDimension>(columns, "Dimension",
                              "The dimension of a column and whether its rows are dense.")
      .def_readonly("dim", &ColumnDimension::dim, "The token bound or the row length.")
      .def_readonly("is_dense", &ColumnDimension::is_dense, "Whether rows are dense vectors.");

  numericValueColumn<uint32_t>(columns, "TokenColumn", "One unsigned 32-bit token per row.");
  numericValueColumn<float>(columns, "DecimalColumn", "One 32-bit float per row.");

  // String and timestamp columns have only a list constructor, whose elements are converted
  // through pybind11's stl casters.
  ValueColumnClass<std::string> strings(columns, "StringColumn", "One string per row.");
  strings.def(py::init([](std::vector<std::string> data) {
                return ValueColumn<std::string>::make(std::move(data));
              }),
              py::arg("data"));
  addValueAccess(strings);

  ValueColumnClass<int64_t> timestamps(columns, "TimestampColumn",
                                       "One timestamp per row, in seconds since 1970-01-01.");
  timestamps.def(py::init([](std::vector<int64_t> data) {
                   return ValueColumn<int64_t>::make(std::move(data));
                 }),
                 py::arg("data"));
  addValueAccess(timestamps);

  arrayColumn<uint32_t>(columns, "TokenArrayColumn", "A list of unsigned 32-bit tokens per row.");
  arrayColumn<float>(columns, "DecimalArrayColumn", "A list of 32-bit floats per row.");
}

}  // namespace lumora::data::python
