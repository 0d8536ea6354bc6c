#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lumora/data/ColumnMap.h"
#include "lumora/data/ColumnMapIterator.h"
#include "lumora/data/python/Bindings.h"
#include "lumora/dataset/DataSource.h"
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
  py::object owner;
  const ColumnMap* map;
  std::vector<std::pair<std::string, ColumnPtr>> entries;
  size_t next = 0;
};

}  // namespace

void createDataSubmodule(py::module_& data) {
  py::class_<ColumnMapEntries>(py::handle(), "ColumnMapEntries", py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](ColumnMapEntries& self) {
        if (self.next == self.entries.size() || self.map->numColumns() == 0) {
          throw py::stop_iteration();
        }
        const auto& [name, column] = self.entries[self.next++];
        return py::make_tuple(name, column);
      });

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
}

}  // namespace lumora::data::python
