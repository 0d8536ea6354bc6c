/*
 * Builds the `data.transformations` submodule: State, the Transformation base with its two call
 * forms, TransformationList, and the casts from string columns to token, decimal and timestamp
 * columns or to token and decimal array columns. Each class is held by shared_ptr and registered
 * with Transformation as its base. Any of them can therefore be passed wherever a Transformation
 * is expected, such as TransformationList or Loader. The token casts receive dim from Python as a
 * 32-bit value and widen it before construction.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumora/data/CastToArray.h"
#include "lumora/data/CastToValue.h"
#include "lumora/data/ColumnMap.h"
#include "lumora/data/State.h"
#include "lumora/data/Transformation.h"
#include "lumora/data/TransformationList.h"
#include "lumora/data/python/Bindings.h"
#include "lumora/dataset/mach/MachIndex.h"

namespace py = pybind11;

namespace lumora::data::python {

namespace {

// Token bounds are taken from Python as u32 so that pybind11 refuses an out-of-range dim at the
// call, while the cast constructors take u64. An absent dim stays absent.
std::optional<uint64_t> widen(std::optional<uint32_t> dim) {
  if (dim) {
    return *dim;
  }
  return std::nullopt;
}

}  // namespace

// Transformations are shared between Python, transformation lists and loaders. The casts check
// nothing when built: names, values and formats are checked when they are applied.
void createTransformationsSubmodule(py::module_& data) {
  py::module_ transformations = data.def_submodule(
      "transformations", "Transformations of column maps: casts of string columns and lists.");

  // Held by shared_ptr, matching the StatePtr that Loader takes, so the Python object and a loader
  // can share one State.
  py::class_<State, std::shared_ptr<State>>(transformations, "State",
                                            "The object handed to every transformation call.")
      .def(py::init<>(), "A State without a Mach index.")
      .def(py::init<std::shared_ptr<dataset::mach::MachIndex>>(), py::arg("mach_index"),
           "A State sharing the given Mach index (None for none).");

  // pybind11 tries the two __call__ overloads in order, and only the second matches when a state
  // is passed. That state is taken by non-const reference, so the transformation may change it.
  py::class_<Transformation, std::shared_ptr<Transformation>>(
      transformations, "Transformation", "Turns a ColumnMap into another; called on a copy.")
      .def(
          "__call__",
          [](const Transformation& transformation, const ColumnMap& columns) {
            return transformation.applyStateless(columns);
          },
          py::arg("columns"), "Applies the transformation with a fresh State.")
      .def(
          "__call__",
          [](const Transformation& transformation, const ColumnMap& columns, State& state) {
            return transformation.apply(columns, state);
          },
          py::arg("columns"), py::arg("state"), "Applies the transformation with the given State.");

  // Python passes a list of objects of any of the classes in this submodule, since each one names
  // Transformation as its base.
  py::class_<TransformationList, Transformation, std::shared_ptr<TransformationList>>(
      transformations, "TransformationList", "Applies transformations one after another.")
      .def(py::init(&TransformationList::make), py::arg("transformations"),
           "A list of transformations, applied in list order.");

  py::class_<CastToValue<uint32_t>, Transformation, std::shared_ptr<CastToValue<uint32_t>>>(
      transformations, "ToTokens", "Parses a string column into a token column.")
      .def(py::init([](std::string input_column, std::string output_column,
                       std::optional<uint32_t> dim) {
             return std::make_shared<CastToValue<uint32_t>>(std::move(input_column),
                                                            std::move(output_column), widen(dim));
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("dim") = py::none(),
           "Tokens must be below dim when one is given.");

  // The delimiter is a C++ char, so pybind11 accepts it only as a one-character Python string.
  py::class_<CastToArray<uint32_t>, Transformation, std::shared_ptr<CastToArray<uint32_t>>>(
      transformations, "ToTokenArrays",
      "Splits a string column at a delimiter into a token-array column.")
      .def(py::init([](std::string input_column, std::string output_column, char delimiter,
                       std::optional<uint32_t> dim) {
             return std::make_shared<CastToArray<uint32_t>>(
                 std::move(input_column), std::move(output_column), delimiter, widen(dim));
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("delimiter"),
           py::arg("dim") = py::none(), "Tokens must be below dim when one is given.");

  // The decimal cast has no dim argument; the constructor takes only the two column names.
  py::class_<CastToValue<float>, Transformation, std::shared_ptr<CastToValue<float>>>(
      transformations, "ToDecimals", "Parses a string column into a decimal column.")
      .def(py::init([](std::string input_column, std::string output_column) {
             return std::make_shared<CastToValue<float>>(std::move(input_column),
                                                         std::move(output_column));
           }),
           py::arg("input_column"), py::arg("output_column"), "A decimal cast.");

  // Unlike the token casts, dim here is a row length rather than a token bound, so it is taken as
  // u64 directly with no widening.
  py::class_<CastToArray<float>, Transformation, std::shared_ptr<CastToArray<float>>>(
      transformations, "ToDecimalArrays",
      "Splits a string column at a delimiter into a decimal-array column.")
      .def(py::init([](std::string input_column, std::string output_column, char delimiter,
                       std::optional<uint64_t> dim) {
             return std::make_shared<CastToArray<float>>(
                 std::move(input_column), std::move(output_column), delimiter, dim);
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("delimiter"),
           py::arg("dim") = py::none(), "Every row must have dim entries when one is given.");

  py::class_<CastToValue<int64_t>, Transformation, std::shared_ptr<CastToValue<int64_t>>>(
      transformations, "ToTimestamps",
      "Parses a date column into seconds since 1970-01-01 at the start of each day.")
      .def(py::init([](std::string input_column, std::string output_column, std::string format) {
             return std::make_shared<CastToValue<int64_t>>(
                 std::move(input_column), std::move(output_column), std::move(format));
           }),
           py::arg("input_column"), py::arg("output_column"), py::arg("format") = "%Y-%m-%d",
           "format is a strftime-style date format.");
}

}  // namespace lumora::data::python
