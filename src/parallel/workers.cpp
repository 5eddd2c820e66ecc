// The thread pool of one sampler run (see workers.h).
#include "parallel/workers.h"

#include <cstdlib>

#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVANE_PAUSE() _mm_pause()
#else
#define CORVANE_PAUSE() std::this_thread::yield()
#endif

namespace corvane {

namespace {
// Spins of an idle thread before it sleeps (tens of microseconds).
constexpr int kSpins = 1 << 15;
}  // namespace

int configured_threads() {
  const char *v = std::getenv("CORVANE_NUM_THREADS");
  if (v == nullptr || *v == '\0') return 1;
  char *end = nullptr;
  // A partial number counts as no number: "4x" leaves end at the x, and a value too large for a
  // long comes back as LONG_MAX, above kMaxThreads, so both give 1.
  const long k = std::strtol(v, &end, 10);
  if (*end != '\0' || k < 1 || k > kMaxThreads) return 1;
  return static_cast<int>(k);
}

int available_cores() {
#if defined(__linux__) && defined(CPU_COUNT)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int k = CPU_COUNT(&set);
    if (k >= 1) return k;
  }
#endif
  const unsigned k = std::thread::hardware_concurrency();
  return k >= 1 ? static_cast<int>(k) : 1;
}

Workers::Workers(int nthreads) {
  if (nthreads > 1) {
    const int cores = available_cores();
    if (nthreads > cores) nthreads = cores;
  }
  for (int part = 1; part < nthreads; ++part) {
    try {
      threads_.emplace_back(&Workers::loop, this, part);
    } catch (...) {
      break;  // no thread or no memory for one: run with the threads there are
    }
  }
}

Workers::~Workers() {
  {
    // Without the lock, a thread that has just found stop_ false but is not yet asleep would miss
    // the notification, and join() would hang.
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread &t : threads_) t.join();
}

void Workers::work(int part) {
  const idx parts = size();
  // Multiplying before dividing makes each part's end the next one's start, with no gap or
  // overlap: 10 elements over 4 parts give [0, 2), [2, 5), [5, 7), [7, 10).
  const idx lo = count_ * part / parts;
  const idx hi = count_ * (part + 1) / parts;
  if (lo < hi) (*job_)(lo, hi);
}

void Workers::dispatch(JobBase *job, idx count) {
  job_ = job;
  count_ = count;
  // Must precede the increment of generation_, whose release makes job_, count_ and this counter
  // visible; a thread finishing earlier would decrement a stale count.
  pending_.store(static_cast<int>(threads_.size()), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lk(mu_);
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  // The job lives on the stack of run(), so the wait below has to outlast the last use of it by
  // another thread.
  work(0);
  while (pending_.load(std::memory_order_acquire) != 0) CORVANE_PAUSE();
}

void Workers::loop(int part) {
  std::uint64_t seen = 0;
  for (;;) {
    int spins = 0;
    while (generation_.load(std::memory_order_acquire) == seen && spins < kSpins) {
      CORVANE_PAUSE();
      ++spins;
    }
    if (generation_.load(std::memory_order_acquire) == seen) {
      std::unique_lock<std::mutex> lk(mu_);
      wake_.wait(lk, [&] {
        return stop_ || generation_.load(std::memory_order_acquire) != seen;
      });
      if (stop_) return;
    }
    seen = generation_.load(std::memory_order_acquire);
    work(part);
    // The release half pairs with the acquire load in dispatch(), so the caller sees everything
    // this part wrote.
    pending_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace corvane
