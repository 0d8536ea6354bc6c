#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace lumora {

enum class Schedule { Static, Dynamic };

namespace parallel_detail {

/// The process-wide thread limit of `setThreadLimit`; 0 while none is set.
inline std::atomic<int> g_thread_limit{0};
/// Set on a thread once it has started a parallel region of more than one thread: the OpenMP
/// runtime then keeps a pool of threads for it, which a process forked from it does not have.
inline thread_local bool t_started_team = false;

/// Set on a thread while it runs the work of `runWithTeam` with a team standing by.
inline thread_local bool t_leads_team = false;
/// The block a static loop of a team gives to the task running on this thread, or -1.
inline thread_local int t_block = -1;

/// Saves the calling thread's team state, sets it for one task or nested loop, restores it.
class ThreadStateScope {
 public:
  ThreadStateScope(bool leads_team, int block) : leads_team_(t_leads_team), block_(t_block) {
    t_leads_team = leads_team;
    t_block = block;
  }
  ~ThreadStateScope() {
    t_leads_team = leads_team_;
    t_block = block_;
  }
  ThreadStateScope(const ThreadStateScope&) = delete;
  ThreadStateScope& operator=(const ThreadStateScope&) = delete;

 private:
  bool leads_team_;
  int block_;
};

/// Tasks per thread of a dynamic loop run by a team: enough that a thread which loses its core
/// in the middle of a task holds back a small part of the loop, few enough that handing tasks
/// out costs nothing next to them.
constexpr int64_t kTasksPerThread = 8;

template <class Body>
void runIterations(int64_t first, int64_t last, Body& body, std::exception_ptr& error) {
  for (int64_t i = first; i < last; i++) {
    try {
      body(i);
    } catch (...) {
#pragma omp critical
      error = std::current_exception();
    }
  }
}

/**
 * The loop of a thread that leads a team, as an OpenMP task loop: its chunks go out as tasks that
 * whichever team thread is running takes, and the loop ends when the last chunk has run. A thread
 * that lost its core holds back at most the chunk it has started, where a loop of its own team
 * would wait at its barrier for every thread to come back. A static loop is one chunk per team
 * thread, block t running as thread t for `parallelThreadIndex`, so per-thread results sum the
 * same way on every run.
 */
template <class Body>
void runAsTasks(int64_t begin, int64_t end, Body& body, Schedule schedule,
                std::exception_ptr& error) {
  const int64_t count = end - begin;
  const int64_t team = omp_get_num_threads();
  const bool blocks = schedule == Schedule::Static;
  const int64_t chunks = blocks ? std::min(count, team) : std::min(count, team * kTasksPerThread);
#pragma omp taskloop num_tasks(chunks) default(none) firstprivate(begin, count, chunks, blocks) \
    shared(body, error)
  for (int64_t chunk = 0; chunk < chunks; chunk++) {
    // Loops that the iterations start run on this thread alone, as nested loops do.
    ThreadStateScope scope(/* leads_team= */ false, blocks ? static_cast<int>(chunk) : -1);
    runIterations(begin + count * chunk / chunks, begin + count * (chunk + 1) / chunks, body,
                  error);
  }
}

}  // namespace parallel_detail

/**
 * Sets the process-wide limit on the threads of every parallel region the library starts, from
 * whichever thread it later runs on; 0 removes it (each region then starts as many threads as
 * the OpenMP runtime gives its calling thread, `omp_get_max_threads()`). Loops that start after
 * the call follow it: change it between calls, not while another thread's loops run. Returns the
 * previous limit (0 for none).
 *
 * A process forked from a thread that had started a parallel region cannot start another team
 * (the OpenMP runtime's threads do not survive a fork, and a team would wait for them for ever):
 * its limit is 1 from the fork on, and this call leaves it there.
 */
int setThreadLimit(int threads);

/**
 * The most threads a parallel region started on the calling thread may have: the process-wide
 * limit (`setThreadLimit`), or, while none is set, `omp_get_max_threads()`.
 */
inline int threadLimit() {
  const int limit = parallel_detail::g_thread_limit.load(std::memory_order_relaxed);
  return limit > 0 ? limit : omp_get_max_threads();
}

/**
 * The `num_threads` of a parallel region started here: `threadLimit()`. Every OpenMP parallel
 * region of the library takes its size from here, so that the process-wide limit holds for it
 * and a forked process knows whether its runtime has threads it lost.
 */
inline int parallelRegionThreads() {
  const int threads = threadLimit();
  if (threads > 1) {
    parallel_detail::t_started_team = true;
  }
  return threads;
}

/**
 * The number of the calling thread within the loop that runs it, below `parallelThreadCount()`:
 * for indexing per-thread scratch and shards. A static loop numbers its blocks the way an OpenMP
 * static schedule numbers its threads.
 */
inline int parallelThreadIndex() {
  return parallel_detail::t_block >= 0 ? parallel_detail::t_block : omp_get_thread_num();
}

/// The number of threads of the loop the calling thread is in (1 outside any loop).
inline int parallelThreadCount() { return omp_get_num_threads(); }

/**
 * The number of threads a `parallelFor` called here would number its iterations' threads within:
 * for sizing per-thread scratch before the loop (a team may be larger or smaller than
 * `threadLimit()`).
 */
inline int parallelForThreadCount() {
  if (parallel_detail::t_leads_team) {
    return omp_get_num_threads();
  }
  return omp_get_active_level() < omp_get_max_active_levels() ? threadLimit() : 1;
}

/**
 * The size of team that `runWithTeam` starts for up to `max_threads` threads on `cores` cores
 * while `others` threads of other processes are ready to run:
 * - all `max_threads` while that many cores are idle;
 * - else the idle cores, while at least half of the cores are idle: a thread that shares its core
 *   with another process holds up every loop of the team for the other's time slice, so that
 *   fewer threads on cores of their own finish sooner;
 * - else, with most cores taken, one more than the cores when `max_threads` covers them all: the
 *   OpenMP runtime then waits passively (it spins only briefly when it has more threads than
 *   cores), so that a waiting team thread gives its core back to the ones that work and is woken,
 *   ahead of the processes that never sleep, when a loop starts;
 * - else `max_threads`.
 */
int teamSizeForLoad(int max_threads, int cores, int others);

/**
 * Whether `runWithTeam` sizes its team by the machine's load (`teamSizeForLoad` for
 * `threadLimit()` threads, from the kernel's count of runnable threads less this process's own,
 * read at most every 200 ms), or always starts `threadLimit()` threads. On by default; returns
 * the previous setting. A process that may run on only some of the machine's cores, or that
 * cannot read the count, always starts `threadLimit()` threads.
 */
bool setTeamFollowsLoad(bool follows);

/**
 * Runs `work` on the calling thread with a team standing by (one parallel region for all of it):
 * `threadLimit()` threads, or as many as the machine's load calls for
 * (`setTeamFollowsLoad`). Every `parallelFor` that `work` reaches on this thread,
 * outside the loops' own iterations, hands its iterations to the team as tasks. A loop then ends
 * when its work is done, not when every thread of a team has reached its end; on a busy machine,
 * where any of the threads may be waiting for a core, that is the difference between a batch
 * step that takes its work's time and one that takes a scheduler time slice per loop. Idle team
 * threads wait in the OpenMP runtime, which spins for a while and then sleeps (at once, nearly,
 * in a team with more threads than cores).
 *
 * Runs `work` directly within a team or a parallel region or with one thread. An exception from
 * `work` propagates with its type after the team has finished.
 */
void runWithTeam(const std::function<void()>& work);

namespace parallel_detail {
/// `runWithTeam` with a team of `team` threads.
void runWithTeamOf(int team, const std::function<void()>& work);
}  // namespace parallel_detail

/**
 * Runs body(i) for i in [begin, end) in parallel. An exception thrown by an iteration is stored
 * under the process-wide unnamed critical section (a later one replaces an earlier one); every
 * other iteration still runs, and the stored exception is rethrown, with its type, after the
 * loop. Within `runWithTeam` the iterations run as a task loop of the team, elsewhere as an
 * OpenMP parallel loop of the given schedule; nested in another loop's iteration, on the calling
 * thread. Template so that the body inlines into the loop (hot path).
 */
template <class Body>
void parallelFor(int64_t begin, int64_t end, Body&& body, Schedule schedule = Schedule::Static) {
  if (end <= begin) {
    return;
  }
  std::exception_ptr error;
  if (parallel_detail::t_leads_team) {
    parallel_detail::runAsTasks(begin, end, body, schedule, error);
  } else if (schedule == Schedule::Static) {
#pragma omp parallel num_threads(parallelRegionThreads())
    {
      // The loop's own numbering, even when this loop runs inside a task of a static loop.
      parallel_detail::ThreadStateScope scope(/* leads_team= */ false, /* block= */ -1);
#pragma omp for schedule(static)
      for (int64_t i = begin; i < end; i++) {
        parallel_detail::runIterations(i, i + 1, body, error);
      }
    }
  } else {
#pragma omp parallel num_threads(parallelRegionThreads())
    {
      parallel_detail::ThreadStateScope scope(/* leads_team= */ false, /* block= */ -1);
#pragma omp for schedule(dynamic)
      for (int64_t i = begin; i < end; i++) {
        parallel_detail::runIterations(i, i + 1, body, error);
      }
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

/**
 * Splits [0, count) into consecutive stripes, `stripes_per_thread` for each thread a loop here
 * would run (at most `count` stripes), and runs body(first, last) for each stripe as an iteration
 * of a dynamic `parallelFor`: for sums in which each item must be handled by one thread, in one
 * order, whatever the number of threads.
 */
template <class Body>
void parallelForStripes(uint64_t count, uint64_t stripes_per_thread, Body&& body) {
  const uint64_t stripes = std::min<uint64_t>(
      count, static_cast<uint64_t>(parallelForThreadCount()) * stripes_per_thread);
  parallelFor(
      0, static_cast<int64_t>(stripes),
      [&](int64_t stripe) {
        body(count * static_cast<uint64_t>(stripe) / stripes,
             count * static_cast<uint64_t>(stripe + 1) / stripes);
      },
      Schedule::Dynamic);
}

/**
 * The largest of chunk_max(first, last) over the chunks [first, last) of `chunk_size` items that
 * cover [0, count), the chunks run in parallel; 0 for no items.
 */
template <class T, class ChunkMax>
T parallelChunkMax(uint64_t count, uint64_t chunk_size, ChunkMax&& chunk_max) {
  const uint64_t num_chunks = (count + chunk_size - 1) / chunk_size;
  std::vector<T> largest(num_chunks, T(0));
  parallelFor(0, static_cast<int64_t>(num_chunks), [&](int64_t chunk) {
    const uint64_t first = static_cast<uint64_t>(chunk) * chunk_size;
    largest[chunk] = chunk_max(first, std::min(first + chunk_size, count));
  });
  return num_chunks == 0 ? T(0) : *std::max_element(largest.begin(), largest.end());
}

}  // namespace lumora
