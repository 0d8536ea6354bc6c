#pragma once

#include <memory>

#include "lumora/data/ColumnMap.h"
#include "lumora/data/State.h"

namespace lumora::data {

/**
 * Turns one ColumnMap into another, usually by reading some columns and setting new ones. The
 * map is taken by value (a copy shares the columns), so a failing call leaves the caller's map
 * as it was. Implementations are immutable after construction and may be applied from several
 * threads' call chains at once; each concrete class is saved polymorphically under its own
 * registered name.
 */
class Transformation {
 public:
  virtual ColumnMap apply(ColumnMap columns, State& state) const = 0;

  /// `apply` with a fresh State that is dropped afterwards.
  ColumnMap applyStateless(ColumnMap columns) const;

  virtual ~Transformation() = default;
};

using TransformationPtr = std::shared_ptr<Transformation>;

}  // namespace lumora::data
