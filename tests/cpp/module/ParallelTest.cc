#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lumora/module/parallel.h"

namespace lumora {

TEST(ParallelFor, RethrowsAfterEveryOtherIterationRan) {
  for (Schedule schedule : {Schedule::Static, Schedule::Dynamic}) {
    std::vector<std::atomic<int>> ran(1000);
    EXPECT_THROW(parallelFor(
                     0, 1000,
                     [&](int64_t i) {
                       if (i == 37 || i == 512) {
                         throw std::invalid_argument("bad row");
                       }
                       ran[i]++;
                     },
                     schedule),
                 std::invalid_argument);
    for (int64_t i = 0; i < 1000; i++) {
      EXPECT_EQ(ran[i].load(), (i == 37 || i == 512) ? 0 : 1) << i;
    }
  }
}

TEST(ParallelFor, NoExceptionRunsEverything) {
  std::atomic<int64_t> sum{0};
  parallelFor(0, 100, [&](int64_t i) { sum += i; });
  EXPECT_EQ(sum.load(), 4950);
}

namespace {

/// Sets the calling thread's thread count for the scope, as set_global_num_threads does.
class ScopedThreads {
 public:
  explicit ScopedThreads(int threads) : previous_(omp_get_max_threads()) {
    omp_set_num_threads(threads);
  }
  ~ScopedThreads() { omp_set_num_threads(previous_); }
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;

 private:
  int previous_;
};

/// Turns the sizing of teams by the machine's load off for the scope, for tests that count on a
/// team of every thread (other tests may load the machine).
class ScopedFullTeams {
 public:
  ScopedFullTeams() : previous_(setTeamFollowsLoad(false)) {}
  ~ScopedFullTeams() { setTeamFollowsLoad(previous_); }
  ScopedFullTeams(const ScopedFullTeams&) = delete;
  ScopedFullTeams& operator=(const ScopedFullTeams&) = delete;

 private:
  bool previous_;
};

/// Loops of both schedules and several lengths, each iteration checked to run once on a thread
/// numbered within its loop.
void checkLoops(int64_t expected_team) {
  for (Schedule schedule : {Schedule::Static, Schedule::Dynamic}) {
    for (int64_t count : {0, 1, 3, 4, 5, 10007}) {
      std::vector<std::atomic<int>> ran(count);
      std::atomic<bool> numbered{true};
      parallelFor(
          5, 5 + count,
          [&](int64_t i) {
            ran[i - 5]++;
            const int index = parallelThreadIndex();
            if (index < 0 || index >= parallelThreadCount() ||
                parallelThreadCount() > expected_team) {
              numbered = false;
            }
          },
          schedule);
      for (int64_t i = 0; i < count; i++) {
        ASSERT_EQ(ran[i].load(), 1) << count << " " << i;
      }
      EXPECT_TRUE(numbered.load()) << count;
    }
  }
}

}  // namespace

TEST(ParallelFor, RunsEachIterationOnceOnANumberedThread) {
  ScopedThreads threads(4);
  checkLoops(4);
  runWithTeam([] { checkLoops(4); });
}

// Within a team a loop's iterations are tasks that any team thread takes: the calling thread
// leads (work that needs it, like the interpreter's state, stays on it), the loops run on several
// threads, and a static loop numbers its blocks 0 .. team - 1 like a static schedule.
TEST(ParallelFor, TeamLoopsRunAsTasksOnTheTeam) {
  ScopedThreads threads(4);
  ScopedFullTeams full_teams;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> led_by_caller{false};
  std::vector<int> block_of(8, -1);
  std::vector<std::atomic<int>> samples_per_thread(4);
  runWithTeam([&] {
    led_by_caller = std::this_thread::get_id() == caller;
    parallelFor(0, 8, [&](int64_t i) { block_of[i] = parallelThreadIndex(); });
    parallelFor(
        0, 4000,
        [&](int64_t) {
          samples_per_thread[omp_get_thread_num()]++;
          volatile double x = 0;
          for (int k = 0; k < 2000; k++) {
            x = x + k;
          }
        },
        Schedule::Dynamic);
  });
  EXPECT_TRUE(led_by_caller.load());
  EXPECT_EQ(block_of, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
  int64_t total = 0;
  for (auto& count : samples_per_thread) {
    total += count.load();
  }
  EXPECT_EQ(total, 4000);
}

// Team sizes by load, on 8 cores for 8 threads unless said: (max threads, cores, threads of
// other processes ready to run) -> team.
TEST(ParallelFor, TeamSizeFollowsTheLoad) {
  struct Case {
    int max_threads, cores, others, team;
  };
  for (const Case& c : std::vector<Case>{
           {8, 8, 0, 8},  // quiet: every thread
           {8, 8, 1, 7},  // the idle cores while at least half are idle
           {8, 8, 3, 5},
           {8, 8, 4, 4},
           {8, 8, 5, 9},  // most cores taken: one more than the cores, so waits are passive
           {8, 8, 8, 9},
           {8, 8, 40, 9},
           {4, 8, 3, 4},  // fewer threads than idle cores
           {4, 8, 6, 4},  // fewer threads than cores: as asked
           {1, 8, 8, 1},
           {16, 8, 0, 8},  // more threads than cores, on a quiet machine: the cores
           {16, 8, 8, 9},
           {2, 1, 0, 1},
           {2, 1, 3, 2},
       }) {
    EXPECT_EQ(teamSizeForLoad(c.max_threads, c.cores, c.others), c.team)
        << c.max_threads << " threads, " << c.cores << " cores, " << c.others << " others";
  }
}

// A team may have more threads than omp_get_max_threads(): scratch sized for a loop by
// parallelForThreadCount() holds every thread that runs the loop.
TEST(ParallelFor, ScratchSizedForALoopHoldsEveryTeamThread) {
  ScopedThreads threads(3);
  for (int team : {2, 5}) {
    parallel_detail::runWithTeamOf(team, [&] {
      const int width = parallelForThreadCount();
      EXPECT_EQ(width, team);
      std::vector<std::atomic<int>> per_thread(width);
      parallelFor(
          0, 1000,
          [&](int64_t) {
            const int index = parallelThreadIndex();
            ASSERT_TRUE(index >= 0 && index < width) << index;
            per_thread[index]++;
          },
          Schedule::Dynamic);
      int total = 0;
      for (auto& count : per_thread) {
        total += count.load();
      }
      EXPECT_EQ(total, 1000);
    });
  }
  EXPECT_EQ(parallelForThreadCount(), 3);
}

// A loop inside an iteration, and an OpenMP region inside one, run on the thread that reaches
// them as a team of one, within a team or not: per-thread scratch sized inside them is indexed
// within its size.
// Stripes are consecutive, cover every item once, and are never empty: fewer items than
// stripes make one stripe per item.
TEST(ParallelFor, StripesCoverEveryItemOnce) {
  for (uint64_t count : {uint64_t{0}, uint64_t{3}, uint64_t{1000}}) {
    std::vector<std::atomic<int>> hits(count);
    std::atomic<int> empty{0};
    parallelForStripes(count, 4, [&](uint64_t first, uint64_t last) {
      if (first >= last) {
        empty++;
      }
      for (uint64_t i = first; i < last; i++) {
        hits[i]++;
      }
    });
    EXPECT_EQ(empty.load(), 0) << count;
    for (uint64_t i = 0; i < count; i++) {
      EXPECT_EQ(hits[i].load(), 1) << count << " " << i;
    }
  }
}

TEST(ParallelFor, NestedLoopsRunAloneOnTheirThread) {
  ScopedThreads threads(4);
  for (bool team : {false, true}) {
    std::atomic<int> inner_runs{0};
    std::atomic<bool> alone{true};
    auto loops = [&] {
      for (Schedule schedule : {Schedule::Static, Schedule::Dynamic}) {
        parallelFor(
            0, 16,
            [&](int64_t) {
              const std::thread::id outer = std::this_thread::get_id();
              parallelFor(0, 8, [&](int64_t) {
                inner_runs++;
                if (std::this_thread::get_id() != outer || parallelThreadIndex() != 0 ||
                    parallelThreadCount() != 1) {
                  alone = false;
                }
              });
            },
            schedule);
      }
    };
    if (team) {
      runWithTeam(loops);
    } else {
      loops();
    }
    EXPECT_EQ(inner_runs.load(), 2 * 16 * 8) << team;
    EXPECT_TRUE(alone.load()) << team;
  }
}

TEST(ParallelFor, TeamRethrowsWorkAndLoopExceptions) {
  ScopedThreads threads(4);
  EXPECT_THROW(runWithTeam([] { throw std::out_of_range("work"); }), std::out_of_range);
  std::atomic<int> ran{0};
  EXPECT_THROW(runWithTeam([&] {
                 parallelFor(
                     0, 100,
                     [&](int64_t i) {
                       if (i == 50) {
                         throw std::invalid_argument("row");
                       }
                       ran++;
                     },
                     Schedule::Dynamic);
               }),
               std::invalid_argument);
  EXPECT_EQ(ran.load(), 99);
  // A team inside a team, and one with a single thread, run the work directly.
  int runs = 0;
  runWithTeam([&] { runWithTeam([&] { runs++; }); });
  ScopedThreads one(1);
  runWithTeam([&] { runs++; });
  EXPECT_EQ(runs, 2);
}

}  // namespace lumora
