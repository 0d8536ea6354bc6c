#include "lumora/data/Column.h"

#include <typeinfo>

#include "lumora/module/Check.h"

namespace lumora::data {

void Column::checkConcatenable(const Column* other) const {
  // A missing operand is reported like an operand of another class: it is not a column of ours.
  LUMORA_CHECK_ARG(other != nullptr, "Can only concatenate value columns of the same type.");
  LUMORA_CHECK_ARG(dimension() == other->dimension(),
                   "Can only concatenate columns with the same dimension.");
  // The concrete classes are final, so equal dynamic types mean the same concrete class.
  LUMORA_CHECK_ARG(typeid(*this) == typeid(*other),
                   "Can only concatenate value columns of the same type.");
  LUMORA_CHECK_ARG(other != this, "Cannot concatenate a column with itself.");
}

}  // namespace lumora::data
