/*
 * Exposes the hashing classes to Python as a `hashing` submodule. Each bound class uses a
 * std::shared_ptr holder, so Python objects and C++ code can share one instance. Python names
 * differ from C++ ones: `MinHash` builds a DensifiedMinHash and `SignedRandomProjection` builds a
 * FastSRP. Their constructors take sizes only and draw their seeds when they run.
 */
#include <pybind11/pybind11.h>

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "lumora/hashing/DWTAHashFunction.h"
#include "lumora/hashing/DensifiedMinHash.h"
#include "lumora/hashing/FastSRP.h"
#include "lumora/hashing/HashFunction.h"
#include "lumora/hashing/python/Bindings.h"
#include "lumora/module/Random.h"
#include "lumora/module/python/Pickle.h"

namespace py = pybind11;

namespace lumora::hashing::python {

void createHashingSubmodule(py::module_& module) {
  py::module_ hashing = module.def_submodule("hashing");

  // pybind11 needs a base registered before any class that names it as a parent, and subclasses
  // must use the same holder type.
  py::class_<HashFunction, std::shared_ptr<HashFunction>>(
      hashing, "HashFunction",
      "Represents an abstract hash function that maps input DenseVectors and SparseVectors to "
      "sets of positive integers")
      .def("get_num_tables", &HashFunction::numTables,
           "Returns the number of hash tables in this hash function, which is equivalently the "
           "number of hashes that get returned by the function for each input.")
      .def("get_range", &HashFunction::range,
           "All hashes returned from this function will be >= 0 and <= get_range().");

  // Seeds are drawn when a constructor runs, not bound as defaults, so that set_seed before
  // construction makes the functions reproducible.
  py::class_<DensifiedMinHash, HashFunction, std::shared_ptr<DensifiedMinHash>>(
      hashing, "MinHash",
      "A concrete implementation of a HashFunction that performs an extremly efficient minhash. "
      "A statistical estimator of jaccard similarity.")
      .def(py::init([](uint32_t hashes_per_table, uint32_t num_tables, uint32_t range) {
             // Every construction takes a fresh seed from nextRandomSeed, so two instances built
             // one after the other hash differently.
             return std::make_shared<DensifiedMinHash>(hashes_per_table, num_tables, range,
                                                       nextRandomSeed());
           }),
           py::arg("hashes_per_table"), py::arg("num_tables"), py::arg("range"));

  py::class_<FastSRP, HashFunction, std::shared_ptr<FastSRP>>(
      hashing, "SignedRandomProjection",
      "A concrete implementation of a HashFunction that performs an extremly efficient signed "
      "random projection. A statistical estimator of cossine similarity.")
      .def(py::init([](uint32_t input_dim, uint32_t hashes_per_table, uint32_t num_tables,
                       uint32_t range) {
             // `range` defaults to the largest uint32_t value.
             return std::make_shared<FastSRP>(input_dim, hashes_per_table, num_tables, range,
                                              nextRandomSeed());
           }),
           py::arg("input_dim"), py::arg("hashes_per_table"), py::arg("num_tables"),
           py::arg("range") = 4294967295U);

  // DWTA has no bound constructor, so Python obtains instances only through `load` or unpickling.
  // Pickling goes through the same stream format as saveToStream and loadFromStream.
  py::class_<DWTAHashFunction, HashFunction, std::shared_ptr<DWTAHashFunction>>(hashing, "DWTA")
      .def("save", &DWTAHashFunction::saveToFile, py::arg("filename"))
      .def_static("load", &DWTAHashFunction::loadFromFile, py::arg("filename"))
      .def(tarn::python::getPickleFunction<DWTAHashFunction>(
          [](const DWTAHashFunction& function, std::ostream& out) { function.saveToStream(out); },
          [](std::istream& in) { return DWTAHashFunction::loadFromStream(in); }));
}

}  // namespace lumora::hashing::python
