// workers.h -- a small pool of threads for the element-wise work of one
// sampler run: the exponentials and logarithms of many independent terms.
//
// A Workers object starts nthreads - 1 threads when it is made and joins
// them when it goes; the calling thread takes part in every loop.  run()
// splits [0, count) into one contiguous range per thread and returns when
// every range is done.  Each element is computed by the same code whatever
// the number of threads, and no sum is ever split, so results do not depend
// on the thread count.  The threads touch no R state: only the calling
// thread draws from R's generator.
//
// Idle threads spin for a short while before they sleep, so that the loops
// of one iteration, a few microseconds apart, find them awake.
#ifndef CORVANE_PARALLEL_WORKERS_H
#define CORVANE_PARALLEL_WORKERS_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane_internal.h"

namespace corvane {

// The thread count the library runs with: the environment variable
// CORVANE_NUM_THREADS, read at each sampler call; 1 when it is unset or not
// a whole number from 1 to kMaxThreads.
constexpr int kMaxThreads = 256;
int configured_threads();
// The cores this process may run on (its CPU affinity mask where the system
// has one, else the hardware's thread count; at least 1).
int available_cores();

class Workers {
 public:
  // Starts up to nthreads - 1 threads, at most one per available core (a
  // spinning thread without a core of its own only delays the others);
  // fewer when the system refuses more.
  explicit Workers(int nthreads);
  ~Workers();
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;

  int size() const { return static_cast<int>(threads_.size()) + 1; }

  // f(lo, hi) over [0, count) in one range per thread; in the calling thread
  // alone when count is below min_parallel or there is one thread.
  template <class F>
  void run(idx count, idx min_parallel, F &&f) {
    if (threads_.empty() || count < min_parallel || count <= 1) {
      if (count > 0) f(idx(0), count);
      return;
    }
    Job<F> job(f);
    dispatch(&job, count);
  }

 private:
  struct JobBase {
    virtual void operator()(idx lo, idx hi) = 0;
    virtual ~JobBase() = default;
  };
  template <class F>
  struct Job : JobBase {
    explicit Job(F &f) : f(f) {}
    void operator()(idx lo, idx hi) override { f(lo, hi); }
    F &f;
  };

  void dispatch(JobBase *job, idx count);
  void work(int part);
  void loop(int part);

  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> pending_{0};
  bool stop_ = false;       // guarded by mu_
  JobBase *job_ = nullptr;  // published by generation_
  idx count_ = 0;
};

}  // namespace corvane

#endif  // CORVANE_PARALLEL_WORKERS_H
