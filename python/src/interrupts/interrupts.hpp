#pragma once
// Ctrl-C around long computations that run with the interpreter lock
// released. The interpreter runs its signal handlers only when asked, so:
//
// - a bar loop on the calling thread reads its bars through an
//   InterruptibleStream, which checks for signals before bars 0, 4096,
//   8192, ... and ends the stream when a handler raised;
// - a computation on a worker thread runs under run_watched: the calling
//   thread polls for signals every 20 ms and raises a cancel flag that the
//   worker reads at its own checkpoints.
//
// Either way the handler's exception (normally KeyboardInterrupt) is kept in
// an InterruptSlot and raised in place of the computation's result.
#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/error.hpp"
#include "bind/gil.hpp"
#include "snapshot/snapshot.hpp"
#include "util/poison_mutex.hpp"

namespace kavora::py::interrupts {

// A mutex-guarded place for one pending Python exception, held without the
// interpreter lock.
class InterruptSlot {
 public:
  InterruptSlot() = default;
  InterruptSlot(const InterruptSlot&) = delete;
  InterruptSlot& operator=(const InterruptSlot&) = delete;
  ~InterruptSlot();  // with the interpreter lock held

  // With the interpreter lock held: calls PyErr_CheckSignals and, when a
  // handler raised, stores its exception (replacing an older one). Returns
  // whether an exception was stored.
  bool check_signals();
  // Stores `e` (the lock held), releasing an exception stored before.
  void store(bind::FetchedError e);
  // Takes the stored exception out, leaving the slot empty.
  bind::FetchedError take();
  bool holds();

 private:
  PoisonMutex<bind::FetchedError> slot_;
};

inline constexpr const char* kSlotPoisoned = "interrupt slot poisoned";

// With the interpreter lock held: when the slot holds an exception, it is
// raised (the value is discarded); otherwise the value is returned.
template <class T>
T raise_if_interrupted(InterruptSlot& slot, T value) {
  bind::FetchedError e = slot.take();
  if (e) {
    e.restore();
    bind::throw_error_set();
  }
  return value;
}

// The interrupt state of one computation on a worker thread.
class SweepInterrupt {
 public:
  // Any thread, with or without the interpreter lock: takes the lock, checks
  // for signals, stores a raised exception and then sets `cancelled`.
  void poll();
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
  // The flag itself, for engine code that reads it at its own checkpoints.
  const std::atomic<bool>& cancel_flag() const noexcept { return cancelled_; }
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  InterruptSlot& slot() noexcept { return slot_; }
  std::uint64_t polls() const noexcept { return polls_.load(std::memory_order_relaxed); }

  // With the interpreter lock held: raises the stored exception in place of
  // the result, or returns the result unchanged.
  template <class T>
  T raise_over(T result) {
    return raise_if_interrupted(slot_, std::move(result));
  }

 private:
  InterruptSlot slot_;
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> polls_{0};
};

inline constexpr std::chrono::milliseconds kPollInterval{20};

// Runs `work` on a new worker thread while the calling thread, with the
// interpreter lock released, polls `si` every 20 ms (never after the worker
// has finished). Returns the worker's result; an exception leaving the
// worker is rethrown here. Call with the interpreter lock held; returns with
// it held.
template <class F>
auto run_watched(SweepInterrupt& si, F&& work) -> decltype(work()) {
  using R = decltype(work());
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
  std::exception_ptr failure;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  {
    bind::GilRelease unlocked;
    std::thread worker;
    try {
      worker = std::thread([&] {
        try {
          if constexpr (std::is_void_v<R>) {
            work();
            result.emplace(true);
          } else {
            result.emplace(work());
          }
        } catch (...) {
          failure = std::current_exception();
        }
        std::lock_guard g(m);
        done = true;
        cv.notify_all();
      });
    } catch (const std::system_error&) {
      stop("failed to spawn thread");
    }
    std::exception_ptr watch_failure;
    try {
      std::unique_lock lock(m);
      while (!done) {
        lock.unlock();
        si.poll();
        lock.lock();
        cv.wait_for(lock, kPollInterval, [&] { return done; });
      }
    } catch (abi::__forced_unwind&) {
      // The interpreter ends this thread: the worker still uses this frame.
      si.cancel();
      worker.join();
      throw;
    } catch (...) {
      // The worker is never abandoned: stop it at its next checkpoint first.
      watch_failure = std::current_exception();
      si.cancel();
    }
    worker.join();
    if (watch_failure) std::rethrow_exception(watch_failure);
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// The bars of one pass over snapshots, read through a source with
// `std::optional<Snapshot> next()`. Runs on the calling thread with the
// interpreter lock released; takes it only for the signal check.
template <class Source>
class InterruptibleStream {
 public:
  InterruptibleStream(Source source, InterruptSlot& slot) : source_(std::move(source)), slot_(slot) {}
  // Checks before every bar instead (a live bar costs a round trip anyway).
  void check_every_bar() noexcept { mask_ = 0; }

  // The next (0-based index, snapshot), or nothing at the end of the source
  // or once a signal handler raised.
  std::optional<std::pair<std::uint64_t, Snapshot>> next() {
    if (stopped_) return std::nullopt;
    std::optional<Snapshot> snap = source_.next();
    if (!snap) return std::nullopt;
    if ((counter_ & mask_) == 0 && signalled()) return std::nullopt;
    return std::pair<std::uint64_t, Snapshot>(counter_++, std::move(*snap));
  }
  // The same over a source that hands its bars out where they lie: the
  // next bar (valid until the next call), or null.
  const Snapshot* next_in_place() requires requires(Source& s) { s.next_in_place(); }
  {
    if (stopped_) return nullptr;
    const Snapshot* snap = source_.next_in_place();
    if (snap == nullptr) return nullptr;
    if ((counter_ & mask_) == 0 && signalled()) return nullptr;
    ++counter_;
    return snap;
  }

  // The bar handed out last and those after it, at most `n` and none past
  // the next signal check, where the source keeps them (see
  // RunBars::ahead_in_place): a loop shown them ahead feeds every one.
  std::span<const Snapshot> ahead_in_place(std::size_t n) const noexcept requires requires(const Source& s) {
    s.ahead_in_place(n);
  }
  {
    if (stopped_ || counter_ == 0) return {};
    const std::uint64_t last = counter_ - 1;
    const std::uint64_t to_check = ((last | 0xFFF) + 1) - last;  // the bars before the next check, this one included
    return source_.ahead_in_place(to_check < n ? static_cast<std::size_t>(to_check) : n);
  }

  std::uint64_t bars() const noexcept { return counter_; }
  std::uint64_t checks() const noexcept { return checks_; }
  // The bars the source holds, when it knows (a bar loop reserves its curve once).
  std::size_t size() const requires requires(const Source& s) { s.size(); }
  { return source_.size(); }

 private:
  // One check of the signal handlers (with the lock); a raised one stops the stream.
  bool signalled() {
    ++checks_;
    bool raised;
    {
      bind::GilEnsure locked;
      raised = slot_.check_signals();
    }
    if (raised) stopped_ = true;
    return raised;
  }

  Source source_;
  InterruptSlot& slot_;
  std::uint64_t counter_ = 0;
  std::uint64_t checks_ = 0;
  std::uint64_t mask_ = 0xFFF;
  bool stopped_ = false;
};

// Sources over a list the caller keeps (each snapshot handed out as a new
// shared reference) and over a list the stream owns (each moved out).
class BorrowedSnapshots {
 public:
  explicit BorrowedSnapshots(const std::vector<Snapshot>& list) : list_(&list) {}
  std::optional<Snapshot> next() {
    if (i_ >= list_->size()) return std::nullopt;
    return (*list_)[i_++];
  }

 private:
  const std::vector<Snapshot>* list_;
  std::size_t i_ = 0;
};

class OwnedSnapshots {
 public:
  explicit OwnedSnapshots(std::vector<Snapshot> list) : list_(std::move(list)) {}
  std::optional<Snapshot> next() {
    if (i_ >= list_.size()) return std::nullopt;
    return std::move(list_[i_++]);
  }

 private:
  std::vector<Snapshot> list_;
  std::size_t i_ = 0;
};

inline InterruptibleStream<BorrowedSnapshots> interruptible(const std::vector<Snapshot>& list, InterruptSlot& slot) {
  return InterruptibleStream<BorrowedSnapshots>(BorrowedSnapshots(list), slot);
}
inline InterruptibleStream<OwnedSnapshots> interruptible(std::vector<Snapshot>&& list, InterruptSlot& slot) {
  return InterruptibleStream<OwnedSnapshots>(OwnedSnapshots(std::move(list)), slot);
}

}  // namespace kavora::py::interrupts
