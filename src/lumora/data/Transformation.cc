/*
 * Runs a transformation with a throwaway State and drops any changes it records.
 */
#include "lumora/data/Transformation.h"

#include <utility>

namespace lumora::data {

ColumnMap Transformation::applyStateless(ColumnMap columns) const {
  State state;
  return apply(std::move(columns), state);
}

}  // namespace lumora::data
