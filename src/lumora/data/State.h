#pragma once

#include <memory>

namespace lumora::dataset::mach {
class MachIndex;
}  // namespace lumora::dataset::mach

namespace lumora::data {

/**
 * The object handed to every transformation call of one pipeline. It carries an optional Mach
 * label index for transformations that need one; none of the current transformations reads or
 * changes it. Held by shared pointer so that a Loader and Python can share it.
 */
class State {
 public:
  State() = default;
  /// Shares `mach_index`, which may be null.
  explicit State(std::shared_ptr<dataset::mach::MachIndex> mach_index);

  static std::shared_ptr<State> make() { return std::make_shared<State>(); }

  const std::shared_ptr<dataset::mach::MachIndex>& machIndex() const { return mach_index_; }

 private:
  std::shared_ptr<dataset::mach::MachIndex> mach_index_;
};

using StatePtr = std::shared_ptr<State>;

}  // namespace lumora::data
