#pragma once
// The multi-output interface and its carrier.
//
// DynMulti<I>: a multi-output indicator fed I, boxed, with its fixed line
// names. Operations in slot order:
//   names()               the line names, in output order;
//   update_into(in, out)  empties `out` and advances by one input; when a
//                         record comes out, appends its lines in names order
//                         and returns true, else returns false (out empty);
//   update_slice_flat(in, out)
//                         advances over the inputs in order and writes line
//                         l's value for input r at out[l * m + r] (m inputs,
//                         line-major), NaN for an input without a record;
//   update_slice_lines(in, lines)
//                         the same into one array per line, lines[l][r];
//   value()               the last record's lines, none before the first;
//   warm_up_bars(), unstable_bars(), reset(), clone_box() (a deep copy with
//                         the current state).
//
// MultiBox<N> implements it for any engine node N whose output is a record R
// with `static constexpr ... kLines` (the line names) and either
// `lines()` (an array of the values) or `line(k)`; box_multi(node) boxes one
// (MACD, Bollinger, Keltner, Donchian, ADX, DMI, Aroon, linear regression).
//
// AnyMulti: the carrier of a `MultiIndicator`: a root domain (candle, atom,
// identity, snapshot) and one boxed DynMulti of that input. Copying it
// deep-copies the indicator.
//
// The batch operations over a converted FeedInput (both walk the rows in
// order and call `before_chunk(first row)` ahead of each chunk of at most 1024
// rows, which is where a feed checks for interrupts):
//   feed_rows          row by row; per row the record's lines or nothing;
//   feed_into_columns  the column fold: chunk by chunk through
//                      update_slice_flat into one writable column per line.
#include <array>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "carriers/any_source.hpp"
#include "carriers/feed_input.hpp"
#include "convert/outputs.hpp"
#include "runtime/indicator.hpp"
#include "util/sat.hpp"
#include "util/stop.hpp"

namespace kavora::py::carriers {

// The largest number of lines the column fold stages.
inline constexpr std::size_t MAX_LINES = 8;

template <class I>
class DynMulti {
 public:
  using Input = I;
  virtual ~DynMulti() = default;

  virtual std::span<const std::string> names() const = 0;
  virtual bool update_into(const I& in, std::vector<double>& out) = 0;
  virtual void update_slice_flat(std::span<const I> in, std::span<double> out) = 0;
  // As update_slice_flat, with line l of input r at lines[l][r] (one array
  // of at least in.size() floats per line).
  virtual void update_slice_lines(std::span<const I> in, std::span<double* const> lines) = 0;
  // The same in place, without the copy that keeps a stopped batch from
  // taking rows (for callers that run on a copy of their own).
  virtual void update_column_lines(std::span<const I> in, std::span<double* const> lines) = 0;
  virtual std::optional<std::vector<double>> value() const = 0;
  virtual Count warm_up_bars() const = 0;
  virtual Count unstable_bars() const = 0;
  virtual void reset() = 0;
  virtual std::unique_ptr<DynMulti> clone_box() const = 0;
};

template <class I>
using MultiPtr = std::unique_ptr<DynMulti<I>>;

// The line names and values of a record type.
template <class R>
const std::vector<std::string>& record_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& n : R::kLines) v.emplace_back(n);
    return v;
  }();
  return names;
}
template <class R>
constexpr std::size_t record_lines() {
  return R::kLines.size();
}
using runtime::record_line;

template <class N>
class MultiBox final : public DynMulti<typename N::Input> {
 public:
  using I = typename N::Input;
  using R = typename N::Output;
  static constexpr std::size_t kLines = record_lines<R>();

  explicit MultiBox(N node) : node_(std::move(node)) {}

  std::span<const std::string> names() const override { return record_names<R>(); }
  bool update_into(const I& in, std::vector<double>& out) override {
    out.clear();
    std::optional<R> rec = node_.update(in);
    if (!rec) return false;
    for (std::size_t k = 0; k < kLines; ++k) out.push_back(record_line(*rec, k));
    return true;
  }
  void update_slice_flat(std::span<const I> in, std::span<double> out) override {
    // All or nothing: the rows run on a copy that replaces the node only when
    // every row is done. A short buffer takes as many whole rows as fit, laid
    // out line by line with that row count as the stride.
    const std::size_t fit = kLines == 0 ? in.size() : out.size() / kLines;
    const std::size_t rows = fit < in.size() ? fit : in.size();
    // A node with a column form runs it a chunk at a time; if that stops,
    // the rows are run again one by one from the state before the batch, so
    // the stop comes at the same row with the same rows written before it.
    N work(node_);
    if constexpr (runtime::ColumnNode<N>) {
      try {
        runtime::run_sink(work, in.first(rows), runtime::LineSink<R>{out.data(), rows});
      } catch (...) {
        N redo(node_);
        rows_one_by_one(redo, in, out, rows);
        work = std::move(redo);
      }
    } else {
      rows_one_by_one(work, in, out, rows);
    }
    node_ = std::move(work);
  }
  void update_slice_lines(std::span<const I> in, std::span<double* const> lines) override {
    if (lines.size() < kLines) stop("multi-output batch given fewer line arrays than the record has lines");
    N work(node_);
    if constexpr (runtime::ColumnNode<N>) {
      try {
        runtime::run_sink(work, in, runtime::LinePtrSink<R>{lines.data()});
      } catch (...) {
        N redo(node_);
        lines_one_by_one(redo, in, lines);
        work = std::move(redo);
      }
    } else {
      lines_one_by_one(work, in, lines);
    }
    node_ = std::move(work);
  }
  void update_column_lines(std::span<const I> in, std::span<double* const> lines) override {
    if (lines.size() < kLines) stop("multi-output batch given fewer line arrays than the record has lines");
    if constexpr (runtime::ColumnNode<N>) {
      runtime::run_sink(node_, in, runtime::LinePtrSink<R>{lines.data()});
    } else {
      lines_one_by_one(node_, in, lines);
    }
  }
  std::optional<std::vector<double>> value() const override {
    std::optional<R> rec = node_.value();
    if (!rec) return std::nullopt;
    std::vector<double> v;
    v.reserve(kLines);
    for (std::size_t k = 0; k < kLines; ++k) v.push_back(record_line(*rec, k));
    return v;
  }
  Count warm_up_bars() const override { return node_.warm_up_bars(); }
  Count unstable_bars() const override { return node_.unstable_bars(); }
  void reset() override { node_.reset(); }
  std::unique_ptr<DynMulti<I>> clone_box() const override { return std::make_unique<MultiBox>(node_); }

  const N& node() const noexcept { return node_; }

 private:
  static void lines_one_by_one(N& node, std::span<const I> in, std::span<double* const> lines) {
    for (std::size_t r = 0; r < in.size(); ++r) {
      std::optional<R> rec = node.update(in[r]);
      for (std::size_t k = 0; k < kLines; ++k)
        lines[k][r] = rec ? record_line(*rec, k) : std::numeric_limits<double>::quiet_NaN();
    }
  }
  static void rows_one_by_one(N& node, std::span<const I> in, std::span<double> out, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
      std::optional<R> rec = node.update(in[r]);
      for (std::size_t k = 0; k < kLines; ++k)
        out[k * rows + r] = rec ? record_line(*rec, k) : std::numeric_limits<double>::quiet_NaN();
    }
  }

  N node_;
};

class AnyMulti {
 public:
  using Variant = std::variant<MultiPtr<Candle>, MultiPtr<Atom>, MultiPtr<double>, MultiPtr<Snapshot>>;

  template <class I>
  explicit AnyMulti(MultiPtr<I> p) : v_(std::move(p)) {}
  AnyMulti(const AnyMulti& o) : v_(clone(o.v_)) {}
  AnyMulti(AnyMulti&&) noexcept = default;
  AnyMulti& operator=(const AnyMulti& o) {
    if (this != &o) v_ = clone(o.v_);
    return *this;
  }
  AnyMulti& operator=(AnyMulti&&) noexcept = default;

  Root root() const noexcept { return static_cast<Root>(v_.index()); }
  std::span<const std::string> names() const {
    return std::visit([](const auto& p) { return p->names(); }, v_);
  }
  Count warm_up_bars() const {
    return std::visit([](const auto& p) { return p->warm_up_bars(); }, v_);
  }
  Count unstable_bars() const {
    return std::visit([](const auto& p) { return p->unstable_bars(); }, v_);
  }
  void reset() {
    std::visit([](auto& p) { p->reset(); }, v_);
  }
  std::optional<std::vector<double>> value() const {
    return std::visit([](const auto& p) { return p->value(); }, v_);
  }

  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }

 private:
  static Variant clone(const Variant& v) {
    return std::visit([](const auto& p) -> Variant { return Variant(p->clone_box()); }, v);
  }
  Variant v_;
};

// A node boxed as the AnyMulti of its input's domain.
template <class N>
AnyMulti box_multi(N node) {
  using I = typename N::Input;
  return AnyMulti(MultiPtr<I>(std::make_unique<MultiBox<N>>(std::move(node))));
}

namespace detail {

// Calls f(std::span<const I>) on consecutive chunks of the input as the
// multi of input I reads it (candles staged from the columns, atoms made of
// the staged candles, floats staged or handed over in place, snapshots in
// place). before_chunk(first row), called ahead of each chunk, returns the
// most rows the chunk may hold (at most 1024 are taken, at least 1).
template <class I, class F, class Hook>
void for_each_input_chunk(const FeedInput& input, F&& f, Hook&& before_chunk) {
  if constexpr (std::is_same_v<I, Candle> || std::is_same_v<I, Atom>) {
    std::array<Candle, convert::CandleColumns::kChunk> staging{};
    [[maybe_unused]] std::vector<Atom> atoms;
    if constexpr (std::is_same_v<I, Atom>) atoms.reserve(convert::CandleColumns::kChunk);
    input.candles()->for_each_chunk(
        staging,
        [&](std::span<const Candle> chunk) {
          if constexpr (std::is_same_v<I, Atom>) {
            convert::candles_as_atoms(chunk, atoms);
            f(std::span<const Atom>(atoms.data(), atoms.size()));
          } else {
            f(chunk);
          }
        },
        before_chunk);
  } else if constexpr (std::is_same_v<I, double>) {
    input.reals()->for_each_chunk([&](std::span<const double> chunk) { f(chunk); }, before_chunk);
  } else {
    const std::vector<Snapshot>& all = *input.snapshots();
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t n = convert::Column::chunk_rows(all.size() - start, before_chunk(start));
      f(std::span<const Snapshot>(all.data() + start, n));
      start += n;
    }
  }
}

}  // namespace detail

// One entry per row: the record's line values, or nothing.
template <class Hook>
std::vector<std::optional<std::vector<double>>> feed_rows(AnyMulti& multi, const FeedInput& input,
                                                          Hook&& before_chunk) {
  std::vector<std::optional<std::vector<double>>> rows;
  rows.reserve(input.rows());
  std::visit(
      [&](auto& p) {
        using I = typename std::decay_t<decltype(*p)>::Input;
        std::vector<double> scratch;
        detail::for_each_input_chunk<I>(
            input,
            [&](std::span<const I> chunk) {
              for (const I& in : chunk) {
                if (p->update_into(in, scratch)) {
                  rows.emplace_back(scratch);
                } else {
                  rows.emplace_back(std::nullopt);
                }
              }
            },
            before_chunk);
      },
      multi.variant());
  return rows;
}

// The column fold: line l of row r goes to outputs[l] at r (writes beyond an
// output's length are dropped).
template <class Hook>
void feed_into_columns(AnyMulti& multi, const FeedInput& input, std::span<convert::WritableF64* const> outputs,
                       Hook&& before_chunk) {
  std::visit(
      [&](auto& p) {
        using I = typename std::decay_t<decltype(*p)>::Input;
        // Every line long enough for every row (as a feed allocates them):
        // the chunks write straight into the arrays, in place (the feed runs
        // on a copy it commits only when every row is done).
        bool direct = outputs.size() <= MAX_LINES;
        for (const convert::WritableF64* o : outputs) direct = direct && o->size() >= input.rows();
        if (direct) {
          std::array<double*, MAX_LINES> at{};
          std::size_t row = 0;
          detail::for_each_input_chunk<I>(
              input,
              [&](std::span<const I> chunk) {
                for (std::size_t k = 0; k < outputs.size(); ++k) at[k] = outputs[k]->data() + row;
                p->update_column_lines(chunk, std::span<double* const>(at.data(), outputs.size()));
                row += chunk.size();
              },
              before_chunk);
          return;
        }
        auto flat = [&](std::span<const I> chunk, std::span<double> scratch, std::size_t) {
          p->update_slice_flat(chunk, scratch);
        };
        convert::LineWriter<decltype(flat)> writer(flat, outputs);
        detail::for_each_input_chunk<I>(
            input, [&](std::span<const I> chunk) { writer(chunk); }, before_chunk);
      },
      multi.variant());
}

// One new NumPy float64 array per line holding its values; the first error
// (NumPy missing, an unwritable array) is raised.
std::vector<bind::Ref> build_multi(const std::vector<std::vector<double>>& lines);

}  // namespace kavora::py::carriers
