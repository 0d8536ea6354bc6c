/*
 * Exposes `MachIndex` to Python with three constructors, lookups from entity to buckets and from
 * bucket to entities, and saving to and loading from a file.
 */
#include "lumora/dataset/python/MachIndexBindings.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "lumora/dataset/mach/MachIndex.h"

namespace py = pybind11;

namespace lumora::dataset::python {

// pybind11 tells the `make` overloads apart by argument count and type: two integers build the
// empty index, and three build the random one. `save` and `load` use `overload_cast` to pick the
// forms that take a file name from `MachIndex`'s overloads.
void createMachIndexBindings(py::module_& dataset) {
  using mach::MachIndex;
  // The overloads are tried in this order, so a dict first argument never reaches the numeric
  // forms.
  py::class_<MachIndex, std::shared_ptr<MachIndex>>(
      dataset, "MachIndex",
      "Maps each entity (label id) to a fixed number of buckets out of an output range.")
      .def(py::init(py::overload_cast<const MachIndex::EntityToHashes&, uint32_t, uint32_t>(
               &MachIndex::make)),
           py::arg("entity_to_hashes"), py::arg("output_range"), py::arg("num_hashes"),
           "Builds an index from explicit entity hashes.")
      .def(py::init(py::overload_cast<uint32_t, uint32_t>(&MachIndex::make)),
           py::arg("output_range"), py::arg("num_hashes"),
           "An index with output_range empty buckets and no entity.")
      .def(py::init(py::overload_cast<uint32_t, uint32_t, uint32_t>(&MachIndex::make)),
           py::arg("output_range"), py::arg("num_hashes"), py::arg("num_elements"),
           "An index whose entities 0 to num_elements - 1 get random distinct buckets.")
      .def("get_entity_hashes", &MachIndex::getEntityHashes, py::arg("entity"),
           "The buckets of an entity.")
      .def("get_hash_to_entities", &MachIndex::getHashToEntities, py::arg("hash"),
           "The entities of a bucket.")
      .def("num_hashes", &MachIndex::numHashes, "The number of buckets of every entity.")
      .def("output_range", &MachIndex::outputRange, "The number of buckets.")
      .def("save", py::overload_cast<const std::string&>(&MachIndex::save, py::const_),
           py::arg("filename"), "Saves the index to a file.")
      .def_static("load", py::overload_cast<const std::string&>(&MachIndex::load),
                  py::arg("filename"), "Loads an index saved with save.");
}

}  // namespace lumora::dataset::python
