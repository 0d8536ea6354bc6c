/*
 * Defines State's constructor, which takes shared ownership of the given index.
 */
#include "lumora/data/State.h"

#include <utility>

namespace lumora::data {

State::State(std::shared_ptr<dataset::mach::MachIndex> mach_index)
    : mach_index_(std::move(mach_index)) {}

}  // namespace lumora::data
