/*
 * Checks that State returns the MachIndex it was built with, or null when given none. It also
 * checks that a TransformationList and a Loader hand the same State object to each transformation
 * call. StateRecorder stores the address of every State it receives, so the tests can compare
 * pointers.
 */
#include "lumora/data/State.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/DataTestUtils.h"
#include "data/TransformationTestUtils.h"
#include "lumora/data/CastToValue.h"
#include "lumora/data/ColumnMapIterator.h"
#include "lumora/data/Loader.h"
#include "lumora/data/TransformationList.h"
#include "lumora/dataset/mach/MachIndex.h"

namespace lumora::data::test {
namespace {

/// Passes its columns on and records every State it was handed.
class StateRecorder final : public Transformation {
 public:
  ColumnMap apply(ColumnMap columns, State& state) const override {
    seen.push_back(&state);
    return columns;
  }
  // Mutable because apply is const.
  mutable std::vector<const State*> seen;
};

TEST(State, HoldsTheGivenMachIndex) {
  auto index = dataset::mach::MachIndex::make(10, 1);
  EXPECT_EQ(State(index).machIndex(), index);
  EXPECT_EQ(State(nullptr).machIndex(), nullptr);
  EXPECT_EQ(State().machIndex(), nullptr);
  EXPECT_EQ(State::make()->machIndex(), nullptr);
}

// Every transformation of a list and every chunk of a loader sees the one State given.
TEST(State, ListsAndLoadersHandOnTheSameState) {
  auto recorder = std::make_shared<StateRecorder>();
  auto state = std::make_shared<State>(dataset::mach::MachIndex::make(10, 1));
  // The recorder appears twice in the list, so one apply records the address twice.
  TransformationList({recorder, recorder}).apply(stringMap("a", {"1"}), *state);
  EXPECT_EQ(recorder->seen, (std::vector<const State*>{state.get(), state.get()}));

  recorder->seen.clear();
  auto chain = std::make_shared<TransformationList>(std::vector<TransformationPtr>{
      recorder, std::make_shared<CastToValue<uint32_t>>("a", "a", 10)});
  // Three data rows read two at a time make two chunks, and each chunk records the state once. A
  // batch size of 10 keeps all three rows in one batch.
  Loader loader(ColumnMapIterator(MemoryDataSource::make({"a", "1", "2", "3"}), ',', 2), chain,
                state, {{"a", std::nullopt}}, {}, 10, false, false, 0, 1);
  EXPECT_EQ(loader.all().first.size(), 1U);
  EXPECT_EQ(recorder->seen, (std::vector<const State*>{state.get(), state.get()}));
  EXPECT_NE(state->machIndex(), nullptr);
}

}  // namespace
}  // namespace lumora::data::test
