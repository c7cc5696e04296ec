// threads.h: a pass over independent items (rows, groups) split over threads.
//
// The items are cut into chunks of a fixed size, which the threads take in turn, and every
// item is computed by the same code whichever thread runs it; sums over items are formed
// chunk by chunk and the chunks' sums added in chunk order afterwards. So every result is bit
// for bit that of one thread, whatever the number of threads.
//
// Only the calling thread talks to R. It runs the first block itself, polls for a user
// interrupt between its items (through R_ToplevelExec, so that R's jump never crosses C++
// frames) and keeps polling while it waits for the other blocks; once an interrupt is seen,
// every thread stops at its next check, the workers are joined, and the interrupt is
// raised again in R. Item code reports a failure as a status, never by calling R.
#ifndef VELOR_THREADS_H
#define VELOR_THREADS_H

#include <Rcpp.h>
#include <R_ext/Utils.h>

#include "numerics.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace velor {

namespace detail {
inline void check_interrupt_at_top_level(void*) { R_CheckUserInterrupt(); }
}  // namespace detail

// Whether the user has asked to interrupt; the request is taken (it does not jump).
inline bool interrupt_pending() {
  return R_ToplevelExec(detail::check_interrupt_at_top_level, nullptr) == FALSE;
}

// The stop signal of one thread of a pass. `requested()` is one atomic load in a worker; on
// the calling thread it also polls R, so callers ask at the pace of an interrupt check.
class Stop {
 public:
  // `interrupted` is the calling thread's record of an interrupt (nullptr in a worker).
  Stop(std::atomic<bool>& flag, bool* interrupted) : flag_(flag), interrupted_(interrupted) {}

  bool requested() {
    if (interrupted_ != nullptr && interrupt_pending()) {
      *interrupted_ = true;
      flag_.store(true, std::memory_order_relaxed);
    }
    return flag_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<bool>& flag_;
  bool* interrupted_;
};

// The interrupt check of the single-threaded routines, as they have always made it: Rcpp's
// own, which raises the interrupt at once and never returns true.
struct RcppInterrupt {
  bool requested() {
    Rcpp::checkUserInterrupt();
    return false;
  }
};

// Items per chunk of a threaded pass over rows: blocks begin on chunk boundaries.
constexpr R_xlen_t kItemsPerChunk = 1024;

inline R_xlen_t chunk_count(R_xlen_t n, R_xlen_t per_chunk = kItemsPerChunk) {
  return (n + per_chunk - 1) / per_chunk;
}

// At most one thread per chunk, and at least one.
inline int threads_for(R_xlen_t chunks, int threads) {
  return static_cast<int>(std::max<R_xlen_t>(1, std::min<R_xlen_t>(threads, chunks)));
}

// Runs `body(thread, first_chunk, end_chunk, stop)` on `threads` threads over `chunks`
// chunks, thread 0 the calling one. The threads take the chunks one at a time, in
// increasing order, from a shared counter, so that rows of unequal cost even out over the
// threads; a body must therefore keep its sums per chunk (never per thread) and sort
// anything it lists per thread. Throws Rcpp's interrupt exception if the user interrupted;
// rethrows (on the calling thread) any C++ exception of a worker.
template <class Body>
void run_chunks(R_xlen_t chunks, int threads, Body body) {
  const int used = threads_for(chunks, threads);
  std::atomic<bool> stop_flag(false);
  std::atomic<R_xlen_t> next_chunk(0);
  std::vector<std::exception_ptr> failures(used);
  std::atomic<int> running(used - 1);
  auto take_chunks = [&](int t, Stop& stop) {
    try {
      while (!stop_flag.load(std::memory_order_relaxed)) {
        const R_xlen_t c = next_chunk.fetch_add(1);
        if (c >= chunks) break;
        body(t, c, c + 1, stop);
      }
    } catch (...) {
      failures[t] = std::current_exception();
      stop_flag.store(true);
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(used - 1);
  for (int t = 1; t < used; ++t) {
    workers.emplace_back([&, t]() {
      Stop stop(stop_flag, nullptr);
      take_chunks(t, stop);
      running.fetch_sub(1);
    });
  }
  bool interrupted = false;
  {
    Stop stop(stop_flag, &interrupted);
    take_chunks(0, stop);
  }
  // Wait for the workers, answering an interrupt within a few milliseconds.
  while (running.load() > 0) {
    if (!interrupted && interrupt_pending()) {
      interrupted = true;
      stop_flag.store(true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (std::thread& worker : workers) worker.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  if (interrupted) throw Rcpp::internal::InterruptedException();
}

// The first failure of a pass: the lowest item whose status is not 0, over all threads.
struct FirstFailure {
  R_xlen_t item = -1;
  int status = 0;

  void merge(R_xlen_t at, int code) {
    if (code != 0 && (item < 0 || at < item)) {
      item = at;
      status = code;
    }
  }
};

inline FirstFailure first_of(const std::vector<FirstFailure>& failures) {
  FirstFailure first;
  for (const FirstFailure& failure : failures) first.merge(failure.item, failure.status);
  return first;
}

}  // namespace velor

#endif  // VELOR_THREADS_H
