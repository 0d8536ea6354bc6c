/*
 * Turns a backend result variant into a Python object by visiting whichever alternative it holds.
 * Vector-backed results are moved into NumPy arrays rather than copied element by element. Any
 * alternative not handled specially falls through to pybind11's generic cast.
 */
#include "lumora/automl/model/python/BackendOutputConversion.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumora/engine/python/TensorConversion.h"

namespace py = pybind11;

namespace lumora::automl::python {

py::object toPython(axm::BackendOutput&& output) {
  return std::visit(
      [](auto&& value) -> py::object {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, std::vector<uint32_t>>) {
          // Class ids become a one-dimensional array whose length is the vector's size, so 3 ids
          // give shape {3}.
          const std::vector<uint64_t> shape = {value.size()};
          return tarn::python::toOwnedNumpyArray(std::move(value), shape);
        } else if constexpr (std::is_same_v<T, tarn::nn::TensorArrays>) {
          py::array_t<float> activations =
              tarn::python::toOwnedNumpyArray(std::move(value.activations), value.shape);
          // Without active neuron ids only the activations array is returned. With them, the ids
          // take the activations' shape and come first in the tuple.
          if (!value.has_active_neurons) {
            return activations;
          }
          py::array_t<uint32_t> ids =
              tarn::python::toOwnedNumpyArray(std::move(value.active_neurons), value.shape);
          return py::make_tuple(std::move(ids), std::move(activations));
        } else if constexpr (std::is_same_v<T, axm::RankedPhrases>) {
          return py::make_tuple(py::cast(std::move(value.phrases)),
                                py::cast(std::move(value.scores)));
        } else {
          return py::cast(std::move(value));
        }
      },
      std::move(output));
}

}  // namespace lumora::automl::python
