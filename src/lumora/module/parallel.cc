#include "lumora/module/parallel.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lumora/module/eigen.h"

namespace lumora {

namespace {

std::atomic<bool> g_team_follows_load{true};

/// Set in a process forked from a thread that had started a parallel region: its limit stays 1.
std::atomic<bool> g_held_to_one_thread{false};

/// In the child of a fork. The GNU OpenMP runtime keeps the threads of a thread's teams in a pool
/// that it reuses for that thread's next team; the child has the pool but not its threads, so a
/// team of more than one would wait for them for ever. A region of one thread does not touch the
/// pool: every loop here then runs on the calling thread. A thread that never started a team has
/// no pool, and its child keeps the limit. Stores only: the child may be running with locks that
/// other threads of the parent held.
void holdForkedChildToOneThread() {
  if (parallel_detail::t_started_team) {
    g_held_to_one_thread.store(true, std::memory_order_relaxed);
    parallel_detail::g_thread_limit.store(1, std::memory_order_relaxed);
    // Eigen's matrix products start OpenMP regions of their own, on the same pool.
    Eigen::setNbThreads(1);
  }
}

[[maybe_unused]] const int g_fork_handler_registered =
    ::pthread_atfork(nullptr, nullptr, &holdForkedChildToOneThread);

/// Whether this process may run on every core of the machine (not held to a CPU set): known at
/// load, so that no thread ever waits on its initialisation, in a forked child neither.
const bool g_all_cores_ours = omp_get_num_procs() == ::sysconf(_SC_NPROCESSORS_ONLN);

/// Reads a small /proc file into `buffer` (NUL-terminated); the bytes read, or -1.
ssize_t readProcFile(const char* path, char* buffer, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const ssize_t length = ::read(fd, buffer, size - 1);
  ::close(fd);
  if (length >= 0) {
    buffer[length] = '\0';
  }
  return length;
}

/// The runnable threads of the whole machine, the calling one included: the numerator of the
/// fourth field of /proc/loadavg ("0.36 0.09 0.03 2/145 1234"); -1 where it cannot be read.
int machineRunnableThreads() {
  std::array<char, 128> text{};
  if (readProcFile("/proc/loadavg", text.data(), text.size()) <= 0) {
    return -1;
  }
  const char* slash = std::strchr(text.data(), '/');
  if (slash == nullptr) {
    return -1;
  }
  const char* digits = slash;
  while (digits > text.data() && digits[-1] >= '0' && digits[-1] <= '9') {
    digits--;
  }
  return digits == slash ? -1 : std::atoi(digits);
}

/// This process's runnable threads (state R in /proc/self/task/*/stat), the calling one
/// included; -1 where they cannot be read.
int ownRunnableThreads() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    return -1;
  }
  int runnable = 0;
  std::array<char, 512> text{};
  std::array<char, 64> path{};
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    std::snprintf(path.data(), path.size(), "/proc/self/task/%.20s/stat", entry->d_name);
    if (readProcFile(path.data(), text.data(), text.size()) <= 0) {
      continue;  // the thread has ended
    }
    // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last.
    const char* name_end = std::strrchr(text.data(), ')');
    if (name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'R') {
      runnable++;
    }
  }
  ::closedir(tasks);
  return runnable;
}

/// Threads of other processes ready to run: the fewest of a few readings a little apart, so that
/// a thread that runs for a moment (a shell, a kernel worker) does not count; -1 if unknown.
int otherRunnableThreads() {
  constexpr int kReadings = 3;
  constexpr auto kApart = std::chrono::microseconds(300);
  int fewest = -1;
  for (int reading = 0; reading < kReadings; reading++) {
    if (reading > 0) {
      std::this_thread::sleep_for(kApart);
    }
    const int machine = machineRunnableThreads();
    const int own = ownRunnableThreads();
    if (machine < 0 || own < 0) {
      return -1;
    }
    const int others = std::max(0, machine - own);
    fewest = fewest < 0 ? others : std::min(fewest, others);
    if (fewest == 0) {
      break;
    }
  }
  return fewest;
}

/// The team size for `max_threads` at the machine's present load, read again at most every
/// 200 ms (a trainer that opens a team per batch does not read /proc per batch).
int teamSizeNow(int max_threads) {
  // The kernel counts the runnable threads of every core: when this process may run on only some
  // of them (a container's CPU set, taskset), that count says nothing about its own cores.
  if (!g_all_cores_ours) {
    return max_threads;
  }
  constexpr int64_t kReadEveryNs = 200'000'000;
  static std::atomic<int64_t> next_read_ns{0};
  static std::atomic<int> others_then{-1};
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t now_ns = int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
  int others = others_then.load(std::memory_order_relaxed);
  int64_t next = next_read_ns.load(std::memory_order_relaxed);
  if (now_ns >= next && next_read_ns.compare_exchange_strong(next, now_ns + kReadEveryNs,
                                                             std::memory_order_relaxed)) {
    others = otherRunnableThreads();
    others_then.store(others, std::memory_order_relaxed);
  }
  if (others < 0) {
    return max_threads;
  }
  return teamSizeForLoad(max_threads, omp_get_num_procs(), others);
}

}  // namespace

int teamSizeForLoad(int max_threads, int cores, int others) {
  max_threads = std::max(1, max_threads);
  const int idle = std::max(0, cores - std::max(0, others));
  if (idle >= max_threads) {
    return max_threads;
  }
  if (2 * idle >= cores && idle > 0) {
    return idle;
  }
  return max_threads >= cores ? cores + 1 : max_threads;
}

int setThreadLimit(int threads) {
  threads = std::max(0, threads);
  if (g_held_to_one_thread.load(std::memory_order_relaxed)) {
    return 1;
  }
  // Eigen's products size their regions by their own setting, 0 meaning omp_get_max_threads().
  Eigen::setNbThreads(threads);
  return parallel_detail::g_thread_limit.exchange(threads, std::memory_order_relaxed);
}

bool setTeamFollowsLoad(bool follows) { return g_team_follows_load.exchange(follows); }

void runWithTeam(const std::function<void()>& work) {
  const int max_threads = threadLimit();
  if (parallel_detail::t_leads_team || omp_in_parallel() != 0 || max_threads <= 1) {
    work();
    return;
  }
  const int team =
      g_team_follows_load.load(std::memory_order_relaxed) ? teamSizeNow(max_threads) : max_threads;
  parallel_detail::runWithTeamOf(team, work);
}

namespace parallel_detail {

void runWithTeamOf(int team, const std::function<void()>& work) {
  if (t_leads_team || omp_in_parallel() != 0 || team <= 1) {
    work();
    return;
  }
  t_started_team = true;
  std::exception_ptr error;
#pragma omp parallel num_threads(team) default(none) shared(work, error)
  {
    // The calling thread leads, so that work that needs it (the interpreter's thread state, a
    // signal check) runs where it ran before; the others take tasks at the region's end.
#pragma omp master
    {
      ThreadStateScope scope(/* leads_team= */ true, /* block= */ -1);
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

}  // namespace parallel_detail

}  // namespace lumora
