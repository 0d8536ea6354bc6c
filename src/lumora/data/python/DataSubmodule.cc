/*
 * Builds the top-level `data` submodule. It registers ColumnMap with its constructors, accessors
 * and reordering methods, plus an unexported iterator type over its columns. It then adds the
 * `columns` and `transformations` submodules, ColumnMapIterator, Loader and the to_tensors
 * function. Column pairs arrive from Python as (name, optional name) tuples, and toColumnPairs
 * turns them into TensorColumnPair lists before Loader receives them.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumora/data/ColumnMap.h"
#include "lumora/data/ColumnMapIterator.h"
#include "lumora/data/Loader.h"
#include "lumora/data/State.h"
#include "lumora/data/TensorColumnPair.h"
#include "lumora/data/Transformation.h"
#include "lumora/data/python/Bindings.h"
#include "lumora/dataset/sources/DataSource.h"
#include "lumora/module/Random.h"

namespace py = pybind11;

namespace lumora::data::python {

namespace {

/**
 * The state of `iter(column_map)`: a snapshot of the (name, column) entries, so that iterating
 * never touches the map's table, and the Python map itself, kept alive and watched: once
 * `concat` or `split` empties it, the iteration ends.
 */
struct ColumnMapEntries {
  // Holding the Python object keeps the ColumnMap alive, which keeps the raw map pointer below
  // valid for as long as the iterator exists.
  py::object owner;
  const ColumnMap* map;
  std::vector<std::pair<std::string, ColumnPtr>> entries;
  // Index of the next entry to return; it equals entries.size() once the snapshot is used up.
  size_t next = 0;
};

/// Column pairs as Python gives them: (indices column, optional values column).
using PyColumnPairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::vector<TensorColumnPair> toColumnPairs(const PyColumnPairs& pairs) {
  std::vector<TensorColumnPair> converted;
  converted.reserve(pairs.size());
  for (const auto& [indices, values] : pairs) {
    converted.push_back({indices, values});
  }
  return converted;
}

}  // namespace

void createDataSubmodule(py::module_& data) {
  // The type is registered module-local and is set as an attribute of no module, so Python code
  // obtains instances only from ColumnMap.__iter__.
  py::class_<ColumnMapEntries>(py::handle(), "ColumnMapEntries", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](ColumnMapEntries& self) {
        // The snapshot cannot see that concat or split moved the columns out, so numColumns() is
        // checked on every step. An emptied map ends the iteration even when entries remain.
        if (self.next == self.entries.size() || self.map->numColumns() == 0) {
          throw py::stop_iteration();
        }
        const auto& [name, column] = self.entries[self.next++];
        return py::make_tuple(name, column);
      });

  // Every default argument in these bindings is evaluated once, when the module is built. This
  // includes shuffle's seed and the Loader's shuffle_seed, so each call that omits a seed receives
  // that same value.
  py::class_<ColumnMap>(data, "ColumnMap", "Named columns with the same number of rows.")
      .def(py::init([](ColumnMap::ColumnTable columns) { return ColumnMap(std::move(columns)); }),
           py::arg("columns"))
      .def(py::init(&ColumnMap::fromMapInput), py::arg("sample"))
      .def(py::init(&ColumnMap::fromMapInputBatch), py::arg("samples"))
      .def("num_rows", &ColumnMap::numRows, "The number of rows.")
      .def("__getitem__", &ColumnMap::getColumn, "The column of the given name (shared).")
      .def(
          "__iter__",
          [](py::object self) {
            const ColumnMap& map = self.cast<const ColumnMap&>();
            // The entries are copied out of the table at this point, so columns added to or
            // removed from the map later do not change this iteration.
            return ColumnMapEntries{self, &map, {map.table().begin(), map.table().end()}};
          },
          "Iterates over (name, column) pairs in the order of columns().")
      .def("__len__", &ColumnMap::numRows, "The number of rows.")
      .def("columns", &ColumnMap::columns, "The column names.")
      .def("shuffle", &ColumnMap::shuffle, py::arg("seed") = nextRandomSeed(),
           "Reorders the rows of every column in place with one seeded permutation.")
      .def("concat", &ColumnMap::concat, py::arg("other"),
           "The rows of this map followed by those of other; empties both maps.")
      .def("split", &ColumnMap::split, py::arg("offset"),
           "The rows before offset and the rest, as two maps; empties this map.");

  createColumnsSubmodule(data);
  createTransformationsSubmodule(data);

  py::class_<ColumnMapIterator>(data, "ColumnMapIterator",
                                "Reads a data source in chunks of delimited lines.")
      .def(py::init<dataset::DataSourcePtr, char, uint64_t>(), py::arg("data_source"),
           py::arg("delimiter"), py::arg("rows_per_load") = 10000);

  // The loader reads through its own copy of the iterator, which shares the data source.
  py::class_<Loader, std::shared_ptr<Loader>>(
      data, "Loader", "Reads, transforms and shuffles column maps into batches of tensors.")
      .def(py::init([](const ColumnMapIterator& data_iterator, TransformationPtr transformation,
                       StatePtr state, const PyColumnPairs& input_columns,
                       const PyColumnPairs& output_columns, uint64_t batch_size, bool shuffle,
                       bool verbose, uint64_t shuffle_buffer_size, uint32_t shuffle_seed) {
             // The Python pairs are converted to TensorColumnPair lists on every construction. The
             // iterator is passed as a reference to the Python-owned object, from which Loader
             // takes its own copy.
             return std::make_shared<Loader>(data_iterator, std::move(transformation),
                                             std::move(state), toColumnPairs(input_columns),
                                             toColumnPairs(output_columns), batch_size, shuffle,
                                             verbose, shuffle_buffer_size, shuffle_seed);
           }),
           py::arg("data_iterator"), py::arg("transformation"), py::arg("state"),
           py::arg("input_columns"), py::arg("output_columns"), py::arg("batch_size"),
           py::arg("shuffle") = true, py::arg("verbose") = true,
           py::arg("shuffle_buffer_size") = 64000, py::arg("shuffle_seed") = nextRandomSeed(),
           "state may be None; the pairs name (indices column, optional values column).")
      .def(
          "next",
          [](Loader& loader, uint64_t max_batches) -> py::object {
            // An empty optional means no row was left. It is mapped to None so that Python can
            // loop until None rather than catch an exception.
            std::optional<Loader::InputsAndLabels> batches = loader.next(max_batches);
            if (!batches) {
              return py::none();
            }
            return py::cast(std::move(*batches));
          },
          py::arg("max_batches") = std::numeric_limits<uint64_t>::max(),
          "Up to max_batches (inputs, labels) batches of tensors, or None when no row is left.")
      .def("all", &Loader::all, "Every (inputs, labels) batch left; raises when none is left.");

  data.def(
      "to_tensors",
      [](const ColumnMap& column_map, const PyColumnPairs& columns_to_convert,
         uint64_t batch_size) {
        // This converts an already loaded ColumnMap directly, with no iterator, transformation or
        // shuffle. Only the listed pairs become tensors.
        return Loader::toTensors(column_map, toColumnPairs(columns_to_convert), batch_size);
      },
      py::arg("column_map"), py::arg("columns_to_convert"), py::arg("batch_size"),
      "Batches of one tensor per (indices column, optional values column) pair.");
}

}  // namespace lumora::data::python
