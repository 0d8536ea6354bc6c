#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

namespace lumora::data::python {

/**
 * The values of a Python sequence that is not a numpy array. A list overload taking it declines
 * arrays, so they reach the overload that reads the array's buffer in bulk instead of being
 * converted one element at a time.
 */
template <class T>
struct NonArraySequence {
  std::vector<T> values;
};

}  // namespace lumora::data::python

namespace pybind11::detail {

template <class T>
struct type_caster<lumora::data::python::NonArraySequence<T>> {
  using Value = lumora::data::python::NonArraySequence<T>;
  using ListCaster = make_caster<std::vector<T>>;

  PYBIND11_TYPE_CASTER(Value, ListCaster::name);

  bool load(handle src, bool convert) {
    if (isinstance<array>(src)) {
      return false;
    }
    ListCaster list;
    if (!list.load(src, convert)) {
      return false;
    }
    value.values = cast_op<std::vector<T>&&>(std::move(list));
    return true;
  }

  static handle cast(const Value& src, return_value_policy policy, handle parent) {
    return ListCaster::cast(src.values, policy, parent);
  }
};

}  // namespace pybind11::detail
