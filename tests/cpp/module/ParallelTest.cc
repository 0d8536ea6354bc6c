#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lumora/module/eigen.h"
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

/// Sets the process-wide thread limit for the scope.
class ScopedThreadLimit {
 public:
  explicit ScopedThreadLimit(int threads) : previous_(setThreadLimit(threads)) {}
  ~ScopedThreadLimit() { setThreadLimit(previous_); }
  ScopedThreadLimit(const ScopedThreadLimit&) = delete;
  ScopedThreadLimit& operator=(const ScopedThreadLimit&) = delete;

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

namespace {

/// The largest team that the loops of each kind start on the calling thread: parallelFor of both
/// schedules, runWithTeam and a loop within it, and Eigen's matrix products (which size their own
/// regions); -1 if an iteration did not run once.
int largestTeam() {
  std::atomic<int> largest{0};
  std::atomic<int> runs{0};
  auto note = [&] {
    runs++;
    int seen = largest.load();
    const int team = parallelThreadCount();
    while (team > seen && !largest.compare_exchange_weak(seen, team)) {
    }
  };
  for (Schedule schedule : {Schedule::Static, Schedule::Dynamic}) {
    parallelFor(0, 64, [&](int64_t) { note(); }, schedule);
  }
  runWithTeam([&] {
    note();
    parallelFor(0, 64, [&](int64_t) {
      runs++;
      parallelFor(0, 4, [&](int64_t) { note(); });  // nested: alone on its thread
    });
  });
  if (runs.load() != 2 * 64 + 1 + 64 + 64 * 4) {
    return -1;
  }
  return std::max(largest.load(), Eigen::nbThreads());
}

/// Runs `check` in a forked child, which an alarm ends if it hangs; whether it returned true.
bool inForkedChild(const std::function<bool()>& check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    ::_exit(check() ? 0 : 1);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The limit set on one thread holds on every other, over the calling thread's own OpenMP
// setting, until it is removed.
TEST(ThreadLimit, HoldsOnEveryThread) {
  ScopedFullTeams full_teams;
  ScopedThreadLimit restore(0);
  std::thread([] { setThreadLimit(3); }).join();
  std::thread([] {
    ScopedThreads own(6);
    EXPECT_EQ(threadLimit(), 3);
    EXPECT_EQ(parallelForThreadCount(), 3);
    EXPECT_EQ(largestTeam(), 3);
    std::thread([] { setThreadLimit(0); }).join();
    EXPECT_EQ(threadLimit(), 6);
    EXPECT_EQ(largestTeam(), 6);
  }).join();
}

// A process forked from a thread whose teams' threads it lost runs every loop on its one thread,
// gives the results a team gives, and stays at one thread when asked for more; the parent keeps
// its teams. A thread that never started a team forks a child that keeps the limit.
TEST(ThreadLimit, AForkedChildRunsItsLoopsOnOneThread) {
  ScopedFullTeams full_teams;
  ScopedThreadLimit limit(4);
  ASSERT_EQ(largestTeam(), 4);
  auto sum = [] {
    std::vector<int64_t> parts(parallelForThreadCount(), 0);
    parallelFor(0, 1000, [&](int64_t i) { parts[parallelThreadIndex()] += i; });
    int64_t total = 0;
    for (int64_t part : parts) {
      total += part;
    }
    return total;
  };
  EXPECT_TRUE(inForkedChild([&] {
    setThreadLimit(4);
    return threadLimit() == 1 && parallelForThreadCount() == 1 && largestTeam() == 1 &&
           sum() == 499500;
  }));
  EXPECT_EQ(largestTeam(), 4);
  std::thread([&] {
    EXPECT_TRUE(inForkedChild([&] { return largestTeam() == 4 && sum() == 499500; }));
  }).join();
}

}  // namespace lumora
