#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "lumora/search/BeamSearch.h"
#include "lumora/search/python/Bindings.h"

namespace py = pybind11;

namespace lumora::search::python {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

std::vector<int64_t> shapeOf(const FloatArray& array) {
  return std::vector<int64_t>(array.shape(), array.shape() + array.ndim());
}

std::vector<std::vector<Beam>> beamSearchNumpy(const FloatArray& probabilities,
                                               const FloatArray& transition_matrix,
                                               uint32_t beam_size) {
  return beamSearch(probabilities.data(), shapeOf(probabilities), transition_matrix.data(),
                    shapeOf(transition_matrix), beam_size);
}

}  // namespace

void createSearchSubmodule(py::module_& module) {
  py::module_ search = module.def_submodule("search");

  search.def("beam_search", &beamSearchNumpy, py::arg("probabilities"),
             py::arg("transition_matrix"), py::arg("beam_size"));
}

}  // namespace lumora::search::python
