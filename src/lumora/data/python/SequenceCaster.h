#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "lumora/data/column_utils.h"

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

/**
 * One token of a Python sequence: an int (or an object with __index__, such as a numpy integer)
 * from 0 to 4294967295. Returns false for an object that is no number, so the overload does not
 * match; throws ValueError for a number that is no token (a float, a negative or too large an
 * int), which would otherwise be truncated or wrapped by a numpy conversion.
 */
inline bool loadToken(handle item, uint32_t& token) {
  if (!PyIndex_Check(item.ptr())) {
    if (PyFloat_Check(item.ptr()) || PyNumber_Check(item.ptr())) {
      throw value_error(lumora::data::invalidTokenMessage(str(repr(item))));
    }
    return false;
  }
  object index = reinterpret_steal<object>(PyNumber_Index(item.ptr()));
  if (!index) {
    throw error_already_set();
  }
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred() != nullptr) {
    throw error_already_set();
  }
  if (overflow != 0 || value < 0 || value > std::numeric_limits<uint32_t>::max()) {
    throw value_error(lumora::data::invalidTokenMessage(str(repr(item))));
  }
  token = static_cast<uint32_t>(value);
  return true;
}

/// A sequence that the list casters take: any sequence but a string, bytes or a numpy array.
inline bool isPlainSequence(handle src) {
  return isinstance<sequence>(src) && !isinstance<str>(src) && !isinstance<bytes>(src) &&
         !isinstance<array>(src);
}

inline bool loadTokens(handle src, std::vector<uint32_t>& tokens) {
  if (!isinstance<sequence>(src) || isinstance<str>(src) || isinstance<bytes>(src)) {
    return false;
  }
  auto items = reinterpret_borrow<sequence>(src);
  tokens.resize(items.size());
  for (size_t i = 0; i < tokens.size(); i++) {
    object item = items[i];
    if (!loadToken(item, tokens[i])) {
      return false;
    }
  }
  return true;
}

/// Tokens checked one by one (see `loadToken`).
template <>
struct type_caster<lumora::data::python::NonArraySequence<uint32_t>> {
  using Value = lumora::data::python::NonArraySequence<uint32_t>;

  PYBIND11_TYPE_CASTER(Value, const_name("list[int]"));

  bool load(handle src, bool /* convert */) {
    return isPlainSequence(src) && loadTokens(src, value.values);
  }

  static handle cast(const Value& src, return_value_policy policy, handle parent) {
    return make_caster<std::vector<uint32_t>>::cast(src.values, policy, parent);
  }
};

/// Rows of tokens, each any sequence (a numpy row included), checked as above.
template <>
struct type_caster<lumora::data::python::NonArraySequence<std::vector<uint32_t>>> {
  using Value = lumora::data::python::NonArraySequence<std::vector<uint32_t>>;

  PYBIND11_TYPE_CASTER(Value, const_name("list[list[int]]"));

  bool load(handle src, bool /* convert */) {
    if (!isPlainSequence(src)) {
      return false;
    }
    auto rows = reinterpret_borrow<sequence>(src);
    value.values.resize(rows.size());
    for (size_t i = 0; i < value.values.size(); i++) {
      object row = rows[i];
      if (!loadTokens(row, value.values[i])) {
        return false;
      }
    }
    return true;
  }

  static handle cast(const Value& src, return_value_policy policy, handle parent) {
    return make_caster<std::vector<std::vector<uint32_t>>>::cast(src.values, policy, parent);
  }
};

}  // namespace pybind11::detail
