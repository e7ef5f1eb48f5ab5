#include "cpu/cpu_worker_team.h"

#include <omp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "cpu/cpu_team_barrier.h"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

const size_t kWorkerStackBytes = size_t{2} << 20;

#if defined(__linux__) && defined(SYS_sched_setattr) && defined(SYS_sched_getattr)

// The kernel's struct sched_attr, which glibc does not declare.
struct sched_attributes {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;  // for the normal policy, the turn asked for
  uint64_t sched_deadline;
  uint64_t sched_period;
};

bool read_schedule(sched_attributes* a) {
  *a = sched_attributes();
  return syscall(SYS_sched_getattr, 0, a, sizeof(*a), 0) == 0;
}

// Asks for turns of `slice` on the calling thread where it runs under the
// normal policy; kernels older than 6.12 take the request and keep their own
// turns. Returns whether the thread's schedule changed.
bool ask_for_turns(const sched_attributes& now, uint64_t slice) {
  if (now.sched_policy != 0 /* SCHED_OTHER */ || now.sched_runtime == slice) return false;
  sched_attributes wanted = now;
  wanted.size = sizeof(wanted);
  wanted.sched_runtime = slice;
  return syscall(SYS_sched_setattr, 0, &wanted, 0) == 0;
}

// The calling thread's short turns for the time of a job, then its own.
class short_turns {
 public:
  short_turns() { changed_ = read_schedule(&before_) && ask_for_turns(before_, kWorkerSliceNanoseconds); }
  ~short_turns() {
    if (changed_) syscall(SYS_sched_setattr, 0, &before_, 0);
  }
  short_turns(const short_turns&) = delete;
  short_turns& operator=(const short_turns&) = delete;

 private:
  sched_attributes before_{};
  bool changed_ = false;
};

void ask_for_short_turns() {
  sched_attributes now;
  if (read_schedule(&now)) ask_for_turns(now, kWorkerSliceNanoseconds);
}

#else

struct short_turns {};
void ask_for_short_turns() {}

#endif

// Holds the calling thread's OpenMP threads, and so OpenBLAS's, to one for
// the time of a job: each member makes its own calls.
class calls_on_one_thread {
 public:
  calls_on_one_thread() : before_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~calls_on_one_thread() { omp_set_num_threads(before_); }
  calls_on_one_thread(const calls_on_one_thread&) = delete;
  calls_on_one_thread& operator=(const calls_on_one_thread&) = delete;

 private:
  const int before_;
};

class worker_team {
 public:
  void run(int threads, const std::function<void(int, int)>& job) {
    const calls_on_one_thread one_thread;
    std::unique_lock<std::mutex> one_job(busy_, std::try_to_lock);
    const int team = one_job.owns_lock() ? start_workers(threads - 1) + 1 : 1;
    if (team <= 1) {
      job(0, 1);
      return;
    }
    const short_turns turns;
    {
      const std::lock_guard<std::mutex> lock(guard_);
      job_ = &job;
      team_ = team;
      job_number_.fetch_add(1, std::memory_order_release);
    }
    work_.notify_all();
    job(0, team);
    done_.arrive_and_wait(team);
  }

 private:
  // Starts workers until `wanted` are running, as far as the system lets
  // it; returns how many are.
  int start_workers(int wanted) {
    while (started_ < wanted && start_worker(started_ + 1)) ++started_;
    return wanted < started_ ? wanted : started_;
  }

  struct worker_start {
    worker_team* team;
    int member;
    unsigned seen;
  };

  // Starts member `member` on a thread of its own that the process never
  // joins; false where the system refuses one.
  bool start_worker(int member) {
    const worker_start start{this, member, job_number_.load()};
#if defined(__unix__) || defined(__APPLE__)
    // A small stack: under an address-space limit every thread's stack
    // counts, and a job needs little of one.
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    worker_start* handed = new (std::nothrow) worker_start(start);
    pthread_t thread;
    const bool started = handed && pthread_create(&thread, &attributes, &worker_team::begin, handed) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) delete handed;
    return started;
#else
    try {
      std::thread(&worker_team::serve, this, start.member, start.seen).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
#endif
  }

#if defined(__unix__) || defined(__APPLE__)
  static void* begin(void* handed) {
    const worker_start start = *static_cast<worker_start*>(handed);
    delete static_cast<worker_start*>(handed);
    start.team->serve(start.member, start.seen);
    return nullptr;
  }
#endif

  // Serves the jobs after job `seen`, the last before the worker started.
  void serve(int member, unsigned seen) {
    // The BLAS calls of a job run on their member's thread alone.
    omp_set_num_threads(1);
    ask_for_short_turns();
    for (;;) {
      auto published = [&] { return job_number_.load(std::memory_order_acquire) != seen; };
      const std::function<void(int, int)>* job;
      int team;
      {
        std::unique_lock<std::mutex> lock(guard_, std::defer_lock);
        spin_then_sleep(lock, work_, published);
        if (!lock.owns_lock()) lock.lock();
        // The job and its number together: a worker left out of one job
        // must not take the next for it.
        seen = job_number_.load(std::memory_order_acquire);
        job = job_, team = team_;
      }
      if (member >= team) continue;
      (*job)(member, team);
      done_.arrive_and_wait(team);
    }
  }

  std::mutex busy_;  // held by the caller whose job the workers run
  int started_ = 0;  // workers running, counted under busy_

  std::mutex guard_;
  std::condition_variable work_;
  std::atomic<unsigned> job_number_{0};
  const std::function<void(int, int)>* job_ = nullptr;  // under guard_
  int team_ = 0;
  team_barrier done_;
};

worker_team* the_team = nullptr;

#if defined(__unix__) || defined(__APPLE__)
// A child of fork has none of its parent's workers, and may have been
// forked while one of the team's locks was held: it starts a team anew.
void forget_team_in_child() { the_team = new worker_team; }
#endif

worker_team& team() {
  static std::once_flag made;
  std::call_once(made, [] {
    the_team = new worker_team;  // kept to the end of the process, its threads with it
#if defined(__unix__) || defined(__APPLE__)
    pthread_atfork(nullptr, nullptr, forget_team_in_child);
#endif
  });
  return *the_team;
}

}  // namespace

void run_on_worker_team(int threads, const std::function<void(int member, int team)>& job) {
  if (threads <= 1) {
    job(0, 1);
    return;
  }
  team().run(threads, job);
}
