#pragma once

#include <memory>
#include <vector>

#include "lumora/data/Transformation.h"

namespace lumora::data {

/**
 * Applies transformations one after another, each to the result of the previous one, with one
 * shared State. An empty list returns its input. Not saved.
 */
class TransformationList final : public Transformation {
 public:
  /// @throws std::invalid_argument when an entry is null
  explicit TransformationList(std::vector<TransformationPtr> transformations);

  static std::shared_ptr<TransformationList> make(std::vector<TransformationPtr> transformations) {
    return std::make_shared<TransformationList>(std::move(transformations));
  }

  ColumnMap apply(ColumnMap columns, State& state) const final;

 private:
  std::vector<TransformationPtr> transformations_;
};

}  // namespace lumora::data
