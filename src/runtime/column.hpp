#pragma once
// The column path: how a node runs a run of rows in place (its column form),
// the sinks it writes them to and the row views it reads a source's results
// through.
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "runtime/node.hpp"

namespace kavora::runtime {

// The column form of a node: update_column(in, out) runs min(n, m) inputs in
// place, giving exactly what as many update calls would give, in the same
// order (the node state afterwards is the same too). A node offering it runs
// its source's column for a chunk of rows (kColumnChunk at most, so the
// buffers live on the stack) and then its own kernel over that buffer, with
// its running state in locals, so no node is dispatched per bar. It writes a
// row only after every row before it, so a stop leaves the rows after the
// failing one untouched; the node itself may then have taken some rows.
inline constexpr std::size_t kColumnChunk = 128;

// Where a column writes its rows. A sink has put(i, value) and none(i):
// OptionalSink fills optionals; FlatSink fills floats (none as NaN, a
// boolean as 1.0 / 0.0); LineSink spreads a record's lines over a
// line-major float block (line k of row i at k * stride + i), LinePtrSink
// over one array per line.
template <class O>
struct OptionalSink {
  std::optional<O>* out;
  void put(std::size_t i, const O& v) const { out[i] = v; }
  void none(std::size_t i) const { out[i].reset(); }
};
template <class O>
struct FlatSink {
  double* out;
  void put(std::size_t i, const O& v) const {
    // Only Real and Bool outputs reach a flat sink; the test keeps the
    // member compilable where a compiler instantiates it for the others.
    if constexpr (std::is_same_v<O, bool>) {
      out[i] = v ? 1.0 : 0.0;
    } else if constexpr (std::is_arithmetic_v<O>) {
      out[i] = v;
    }
  }
  void none(std::size_t i) const { out[i] = std::numeric_limits<double>::quiet_NaN(); }
};
// Line k of record r: r.lines()[k] or r.line(k).
template <class R>
double record_line(const R& r, std::size_t k) {
  if constexpr (requires { r.lines(); }) {
    return r.lines()[k];
  } else {
    return r.line(k);
  }
}

template <class R>
struct LineSink {
  double* out;
  std::size_t stride;
  void put(std::size_t i, const R& r) const {
    for (std::size_t k = 0; k < std::size(R::kLines); ++k) out[k * stride + i] = record_line(r, k);
  }
  void none(std::size_t i) const {
    for (std::size_t k = 0; k < std::size(R::kLines); ++k)
      out[k * stride + i] = std::numeric_limits<double>::quiet_NaN();
  }
};

// The same with one float array per line (line k of row i at lines[k][i]).
template <class R>
struct LinePtrSink {
  double* const* lines;
  void put(std::size_t i, const R& r) const {
    for (std::size_t k = 0; k < std::size(R::kLines); ++k) lines[k][i] = record_line(r, k);
  }
  void none(std::size_t i) const {
    for (std::size_t k = 0; k < std::size(R::kLines); ++k) lines[k][i] = std::numeric_limits<double>::quiet_NaN();
  }
};

// A source's results for a run of rows, as a column kernel reads them:
// has(i) and get(i). DirectRows are the inputs themselves (a pass-through
// source yields its input on every row); OptionalRows a buffer of results.
template <class T>
struct DirectRows {
  const T* p;
  static constexpr bool has(std::size_t) noexcept { return true; }
  const T& get(std::size_t i) const noexcept { return p[i]; }
};
template <class T>
struct OptionalRows {
  const std::optional<T>* p;
  bool has(std::size_t i) const noexcept { return p[i].has_value(); }
  const T& get(std::size_t i) const noexcept { return *p[i]; }
};

// A node held by value whose output is its input on every row, with a state
// that depends on the last input only (Identity): `static constexpr bool
// kPassThrough = true`.
template <class T>
concept PassThroughNode = requires {
  requires T::kPassThrough;
};

// A node whose column kernel writes through any sink:
// `template <class Sink> void column(std::span<const Input> in, const Sink& sink)`
// runs every row of `in` in place (put(i, v) or none(i) for row i).
template <class T>
concept SinkNode = requires(T& t, std::span<const typename T::Input> in, const OptionalSink<typename T::Output>& sink) {
  {t.column(in, sink)};
};

template <class T>
concept ColumnNode = SinkNode<T> ||
    requires(T& t, std::span<const typename T::Input> in, std::span<std::optional<typename T::Output>> out) {
  {t.update_column(in, out)};
};

// Node t over min(n, m) inputs in place: its column form, or update per row.
template <Indicator T>
void run_column(T& t, std::span<const typename T::Input> in, std::span<std::optional<typename T::Output>> out) {
  const std::size_t k = in.size() < out.size() ? in.size() : out.size();
  if constexpr (SinkNode<T>) {
    t.column(in.first(k), OptionalSink<typename T::Output>{out.data()});
  } else if constexpr (ColumnNode<T>) {
    t.update_column(in.first(k), out.first(k));
  } else {
    for (std::size_t i = 0; i < k; ++i) out[i] = t.update(in[i]);
  }
}

// Node t over every input in place, each row's result into `sink`: straight
// through a sink node's kernel, else through a stack buffer a block of rows
// at a time.
template <Indicator T, class Sink>
void run_sink(T& t, std::span<const typename T::Input> in, const Sink& sink) {
  using O = typename T::Output;
  if constexpr (SinkNode<T>) {
    t.column(in, sink);
  } else {
    constexpr std::size_t kBlock = 8 * kColumnChunk;
    std::optional<O> buf[kBlock];
    for (std::size_t b = 0; b < in.size(); b += kBlock) {
      const std::size_t n = in.size() - b < kBlock ? in.size() - b : kBlock;
      run_column(t, in.subspan(b, n), std::span<std::optional<O>>(buf, n));
      for (std::size_t i = 0; i < n; ++i) {
        if (buf[i]) {
          sink.put(b + i, *buf[i]);
        } else {
          sink.none(b + i);
        }
      }
    }
  }
}

}  // namespace kavora::runtime
