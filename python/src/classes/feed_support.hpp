#pragma once
// What the batch feeds of the indicator classes share: the pacing of chunks
// with its signal checks, the NumPy probe, and wrapping an output
// array into the container the input mirrors.
//
// A feed converts its whole input once, advances a working copy of the
// object's chain (made in a CopySession) and commits it to the object only
// once the result has been built: an error on the way - a conversion error,
// an interrupt, a failure building the pandas or polars result - leaves the
// object as it was before the call.
#include <chrono>
#include <cstddef>

#include "bind/ref.hpp"
#include "carriers/feed_input.hpp"
#include "convert/outputs.hpp"
#include "interrupts/interrupts.hpp"
#include "runtime/work.hpp"

namespace kavora::py::classes {

// Called ahead of each chunk with its first row; it paces the chunks by the
// work they cost, not by their rows, and lets the interpreter run its
// signal handlers at least every 4096 rows and every 10 ms of work. A
// handler that raised (Ctrl-C's KeyboardInterrupt) ends the feed with its
// exception. Chunks grow while they take under a millisecond and shrink to
// a single row when one row costs more (a window recomputed on every bar),
// so a signal waits for one row at most. Rows whose cost grows with the
// period report their work (runtime::note_work), and the check runs within
// a row too, so a signal waits a few milliseconds whatever the period.
class FeedSignalCheck {
 public:
  static constexpr std::size_t kEvery = 4096;
  static constexpr std::size_t kMaxRows = 1024;

  FeedSignalCheck() : poll_(&FeedSignalCheck::on_work, this) {}
  FeedSignalCheck(const FeedSignalCheck&) = delete;
  FeedSignalCheck& operator=(const FeedSignalCheck&) = delete;

  // The rows the coming chunk may hold.
  std::size_t operator()(std::size_t row) {
    const Clock::time_point now = Clock::now();
    if (!started_) {
      started_ = true;
      check(now);
    } else {
      const auto took = now - last_chunk_;
      since_check_ += row - last_row_;
      if (since_check_ >= kEvery || now - last_check_ >= kCheckEvery) check(now);
      if (took < kChunkTime / 2) {
        rows_ = rows_ * 2 < kMaxRows ? rows_ * 2 : kMaxRows;
      } else if (took > kChunkTime) {
        const auto ratio = static_cast<std::size_t>(took / kChunkTime);
        rows_ = rows_ / (ratio + 1);
        if (rows_ == 0) rows_ = 1;
      }
    }
    last_chunk_ = Clock::now();
    last_row_ = row;
    return rows_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kChunkTime{1000};
  static constexpr std::chrono::milliseconds kCheckEvery{10};

  void check(Clock::time_point now) {
    last_check_ = now;
    since_check_ = 0;
    if (tripped_) bind::throw_error_set();
    if (slot_.check_signals()) {
      tripped_ = true;
      interrupts::raise_if_interrupted(slot_, 0);
    }
  }
  // Inside a costly row: the handler's exception stays pending and every
  // later poll throws again, so a batch that retries its rows after a stop
  // ends at once too.
  static void on_work(void* self) { static_cast<FeedSignalCheck*>(self)->check(Clock::now()); }

  interrupts::InterruptSlot slot_;
  Clock::time_point last_chunk_{}, last_check_{};
  std::size_t last_row_ = 0, since_check_ = 0;
  std::size_t rows_ = 1;
  bool started_ = false;
  bool tripped_ = false;
  runtime::WorkPoll poll_;
};

// The whole input of a feed read by the root domain of the chain it feeds:
// a frame or dict of OHLCV columns (candle, atom and constant roots), a 1-D
// numeric series (identity root) or an iterable of Snapshot or dict values
// (snapshot root).
carriers::FeedInput read_feed_input(carriers::Root root, PyObject* data);

// Whether `import numpy` succeeds (the module is dropped, an error discarded).
bool numpy_importable();

// "pandas" / "polars" / any other module, then `attr`, called with `args`
// and, for pandas, the keyword index= of the input: the container a feed
// returns for the kind of its input (NumPy: the value itself).
bind::Ref mirror(const convert::OutputKind& kind, bind::Ref value, const char* attr);

}  // namespace kavora::py::classes
