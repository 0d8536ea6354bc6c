/*
 * Entries are checked once at construction, so apply can call each one without a null test. apply
 * then passes the map through them in order.
 */
#include "lumora/data/TransformationList.h"

#include <utility>

#include "lumora/module/Check.h"

namespace lumora::data {

TransformationList::TransformationList(std::vector<TransformationPtr> transformations)
    : transformations_(std::move(transformations)) {
  for (const TransformationPtr& transformation : transformations_) {
    LUMORA_CHECK_ARG(transformation != nullptr,
                     "A TransformationList cannot hold None as a transformation.");
  }
}

ColumnMap TransformationList::apply(ColumnMap columns, State& state) const {
  for (const TransformationPtr& transformation : transformations_) {
    // Each step gets the previous result. An exception stops the chain and discards the partial
    // map.
    columns = transformation->apply(std::move(columns), state);
  }
  return columns;
}

}  // namespace lumora::data
