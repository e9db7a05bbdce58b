// The batch feeds of Indicator and Signal: a whole series through the
// object's chain in one call, one output per bar, in the container the input
// mirrors.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bind/args.hpp"
#include "bind/error.hpp"
#include "carriers/copy_session.hpp"
#include "carriers/feed_input.hpp"
#include "carriers/multi.hpp"
#include "classes/feed_support.hpp"
#include "classes/indicator.hpp"
#include "classes/indicator_parts.hpp"
#include "classes/signal.hpp"
#include "classes/snapshots.hpp"
#include "convert/outputs.hpp"

namespace kavora::py::classes {

using bind::Ref;
using carriers::AnySignal;
using carriers::AnySource;
using carriers::FeedInput;

// The chain's root, not the look of the data, picks the reader. Each result is placed by position
// in the variant: 0 for columns, 1 for reals, 2 for snapshots, so these indices must follow the
// order of FeedInput::Variant.
FeedInput read_feed_input(carriers::Root root, PyObject* data) {
  using Variant = FeedInput::Variant;
  switch (root) {
    case carriers::Root::Identity: return FeedInput(Variant(std::in_place_index<1>, convert::reals_from_series(data)));
    case carriers::Root::Snapshot: return FeedInput(Variant(std::in_place_index<2>, snapshots_from_sequence(data)));
    case carriers::Root::Candle:
    case carriers::Root::Atom:
    case carriers::Root::Constant: break;
  }
  // A constant root needs no column values, yet its input is still read as a frame because the row
  // count sets the length of the output.
  return FeedInput(Variant(std::in_place_index<0>, convert::columns_from_frame(data)));
}

// A failed import leaves a Python exception pending. It is cleared here so that the caller can go
// on to its path without NumPy.
bool numpy_importable() {
  PyObject* m = PyImport_ImportModule("numpy");
  if (!m) {
    bind::discard_error();
    return false;
  }
  Py_DECREF(m);
  return true;
}

// Takes over `value` and passes it as the one positional argument of the class `attr`. Only pandas
// gets keywords as well, since only there does the index of the input have to be carried over.
// Python errors leave as exceptions, so callers run this before they commit their chain.
Ref mirror(const convert::OutputKind& kind, Ref value, const char* attr) {
  using F = convert::OutputKind::Family;
  if (kind.family == F::Numpy) return value;
  if (kind.family == F::Polars) {
    Ref cls = bind::getattr(bind::import("polars").get(), attr);
    return bind::check(PyObject_CallOneArg(cls.get(), value.get()));
  }
  Ref cls = bind::getattr(bind::import("pandas").get(), attr);
  Ref kwargs = bind::check(PyDict_New());
  bind::check_status(PyDict_SetItemString(kwargs.get(), "index", kind.index.get()));
  // The values are ours alone: pandas takes them over instead of copying.
  bind::check_status(PyDict_SetItemString(kwargs.get(), "copy", Py_False));
  return bind::check(PyObject_Call(cls.get(), bind::tuple_of({value}).get(), kwargs.get()));
}

namespace feed_detail {

constexpr bind::Params<1> kFeed{"feed", {"data"}, 1};

// ---- Indicator.feed ----

// The chain over every row into `out` (one float per row, NaN for none): the
// float column per chunk for candle and identity roots (in place: the feed
// runs on a copy it commits only when every row is done), `update` per row
// for atom and snapshot roots.
template <class I>
void run_flat(carriers::RealChain<I>& chain, const FeedInput& input, std::span<double> out, FeedSignalCheck& check) {
  if constexpr (std::is_same_v<I, market::Candle>) {
    // Candle columns the chain reads in place (or stages the fields it reads of).
    if (const auto cols = input.candles()->column_span()) {
      // `check(s)` runs before each chunk and returns its row budget, which is never below 1.
      // While chunks stay fast the budget goes 1, 2, 4 and so on up to 1024. The input and output
      // slices use the same offset, so row s always lands in out[s].
      for (std::size_t s = 0; s < cols->rows;) {
        const std::size_t n = convert::Column::chunk_rows(cols->rows - s, check(s));
        chain.update_candle_columns_flat(cols->subspan(s, n), out.subspan(s, n));
        s += n;
      }
      return;
    }
  }
  // Counts the rows already written. Chunks arrive without their position, so this offset is what
  // places each one in `out`, which must have room for every input row.
  std::size_t row = 0;
  carriers::detail::for_each_input_chunk<I>(
      input,
      [&](std::span<const I> chunk) {
        std::span<double> dst = out.subspan(row, chunk.size());
        if constexpr (std::is_same_v<I, market::Candle> || std::is_same_v<I, double>) {
          chain.update_column_flat(chunk, dst);
        } else {
          // These inputs have no column form here, so each optional result is folded into a single
          // float as it is produced.
          for (std::size_t j = 0; j < chunk.size(); ++j) dst[j] = runtime::to_flat(chain.update(chunk[j]));
        }
        row += chunk.size();
      },
      check);
}

// The chain over every row, `update` per row.
template <class I>
void run_rows(carriers::RealChain<I>& chain, const FeedInput& input, std::vector<std::optional<double>>& out,
              FeedSignalCheck& check) {
  // Keeps the optionals instead of flat floats, so that a bar without a value can still become
  // None in a list. Results are appended, so `out` must come in empty for its indices to match the
  // rows.
  carriers::detail::for_each_input_chunk<I>(
      input,
      [&](std::span<const I> chunk) {
        for (const I& in : chunk) out.push_back(chain.update(in));
      },
      check);
}

Ref float_list(const std::vector<std::optional<double>>& values) {
  Ref list = bind::new_list(static_cast<Py_ssize_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i)
    bind::list_set(list.get(), static_cast<Py_ssize_t>(i), values[i] ? bind::py_float(*values[i]) : bind::none());
  return list;
}

}  // namespace feed_detail

// The borrow is taken before the input is converted, which can run Python code, and is held until
// the commit. The chain that was copied is therefore the one replaced at the end. The NumPy probe
// picks between writing straight into an array and collecting optionals first.
Ref indicator_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = feed_detail::kFeed.fast(args, nargs, kwnames);
  bind::ExclusiveBorrow borrow(indicator_borrow(self));
  IndicatorData& d = indicator_data(self);
  const convert::OutputKind kind = convert::OutputKind::detect(a[0]);
  const bool numpy = numpy_importable();
  const FeedInput input = read_feed_input(d.source.root(), a[0]);
  const std::size_t n = input.rows();
  // Copied only after the conversion has succeeded. The copy starts from the object's current
  // state, so a feed carries on from earlier updates.
  AnySource work = carriers::session_copy(d.source);
  FeedSignalCheck check;
  Ref result;
  if (numpy) {
    Ref array = convert::empty_f64_array(n);
    {
      // The inner block ends the view of the array's memory before the array is moved on to
      // `mirror`.
      convert::WritableF64 view(array.get());
      std::span<double> out(view.data(), n < view.size() ? n : view.size());
      std::visit(
          [&](auto& alt) {
            using A = std::decay_t<decltype(alt)>;
            // A constant source is a bare double with no state to advance, so its value is
            // repeated: 2.0 over three rows gives 2.0, 2.0, 2.0.
            if constexpr (std::is_same_v<A, double>) {
              for (double& x : out) x = alt;
            } else {
              feed_detail::run_flat<typename A::Input>(alt, input, out, check);
            }
          },
          work.variant());
    }
    result = mirror(kind, std::move(array), "Series");
  } else {
    std::vector<std::optional<double>> values;
    values.reserve(n);
    std::visit(
        [&](auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          if constexpr (std::is_same_v<A, double>) {
            values.assign(n, alt);
          } else {
            feed_detail::run_rows<typename A::Input>(alt, input, values, check);
          }
        },
        work.variant());
    // With no pandas or polars container to fill, a plain list can stand in for the array: a
    // Python error from building it is dropped and the optionals become floats and None. The other
    // branch has no such fallback, so its error ends the feed before the commit.
    if (kind.family == convert::OutputKind::Family::Numpy) {
      try {
        result = convert::ndarray_from_values(values);
      } catch (const bind::ErrorSet&) {
        bind::discard_error();
        result = feed_detail::float_list(values);
      }
    } else {
      result = mirror(kind, convert::ndarray_from_values(values), "Series");
    }
  }
  // The commit comes after every step that can raise. Moving it up would leave the object advanced
  // when building the result fails.
  d.source = std::move(work);
  return result;
}

// ---- Signal.feed ----

namespace feed_detail {

// The boolean NumPy array of the bytes (1 true, 0 false).
Ref bool_array(const std::vector<std::uint8_t>& bytes) {
  // Fills a uint8 array through its buffer and then has NumPy view it as bool_, so the bytes 1, 0,
  // 1 read as True, False, True. The bytes must be 0 or 1 for that view to hold proper booleans.
  Ref numpy = bind::import("numpy");
  Ref kwargs = bind::check(PyDict_New());
  bind::check_status(PyDict_SetItemString(kwargs.get(), "dtype", bind::getattr(numpy.get(), "uint8").get()));
  Ref empty = bind::getattr(numpy.get(), "empty");
  Ref array =
      bind::check(PyObject_Call(empty.get(), bind::tuple_of({bind::py_uint(bytes.size())}).get(), kwargs.get()));
  Py_buffer view;
  // The request does not ask for a writable buffer, so the read-only flag is tested by hand below.
  // Py_buffer has no destructor, which is why each path from here releases it explicitly, the
  // failing one before it throws.
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_ND | PyBUF_FORMAT) != 0) bind::throw_error_set();
  if (view.readonly || view.itemsize != 1) {
    PyBuffer_Release(&view);
    bind::raise_type_error("numpy array is not writable");
  }
  // `view.len` counts bytes, which equals the number of elements because the item size was checked
  // to be 1.
  const std::size_t room = static_cast<std::size_t>(view.len);
  std::copy_n(bytes.data(), bytes.size() < room ? bytes.size() : room, static_cast<std::uint8_t*>(view.buf));
  PyBuffer_Release(&view);
  Ref as_bool = bind::getattr(array.get(), "view");
  return bind::check(PyObject_CallOneArg(as_bool.get(), bind::getattr(numpy.get(), "bool_").get()));
}

Ref bool_list(const std::vector<std::uint8_t>& bytes) {
  Ref list = bind::new_list(static_cast<Py_ssize_t>(bytes.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bind::list_set(list.get(), static_cast<Py_ssize_t>(i), bind::py_bool(bytes[i] != 0));
  return list;
}

}  // namespace feed_detail

// Unlike the indicator feed, this one does not probe for NumPy: it collects plain bytes first and
// lets the attempt to build the array decide. The exclusive borrow again spans everything from the
// conversion to the commit.
Ref signal_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = feed_detail::kFeed.fast(args, nargs, kwnames);
  bind::ExclusiveBorrow borrow(signal_borrow(self));
  AnySignal& sig = signal_data(self);
  const convert::OutputKind kind = convert::OutputKind::detect(a[0]);
  const FeedInput input = read_feed_input(sig.root(), a[0]);
  AnySignal work = carriers::session_copy(sig);
  FeedSignalCheck check;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(input.rows());
  std::visit(
      [&](auto& chain) {
        using I = typename std::decay_t<decltype(chain)>::Input;
        // One buffer serves all chunks, so its outcomes must be copied out before the next chunk
        // overwrites them. A chunk may hold at most kChunk rows, or the span below would run past
        // the array.
        std::array<std::optional<bool>, convert::Column::kChunk> outcomes{};
        carriers::detail::for_each_input_chunk<I>(
            input,
            [&](std::span<const I> chunk) {
              chain.update_slice(chunk, std::span<std::optional<bool>>(outcomes.data(), chunk.size()));
              // A bar without an outcome counts as false, so none, true, false is stored as 0, 1,
              // 0.
              for (std::size_t j = 0; j < chunk.size(); ++j) bytes.push_back(outcomes[j].value_or(false) ? 1 : 0);
            },
            check);
      },
      work.variant());
  Ref array;
  // A failure here is cleared and leaves `array` empty, which selects the list below, for pandas
  // and polars input too. `mirror` is called outside the try, so its errors reach the caller and
  // leave the signal unchanged.
  try {
    array = feed_detail::bool_array(bytes);
  } catch (const bind::ErrorSet&) {
    bind::discard_error();
  }
  Ref result = array ? mirror(kind, std::move(array), "Series") : feed_detail::bool_list(bytes);
  // Committed last, once the result exists, for the same reason as in `indicator_feed`.
  sig = std::move(work);
  return result;
}

// The first line, up to the `--` and the blank line, is the form from which CPython takes the
// method's text signature. Keep it intact and in step with the parameter name in `kFeed`.
const char* const kIndicatorFeedDoc =
    "feed($self, data)\n--\n\n"
    "Compute the indicator over a whole series at once, returning one output\n"
    "per bar (`None` while warming up).\n\n"
    "A candle-rooted indicator takes a pandas/polars `DataFrame` (or a `dict`)\n"
    "with `open`/`high`/`low`/`close`/`volume` columns — only those present\n"
    "are used, and `close` is required. An identity-rooted indicator takes a\n"
    "plain 1-D sequence (`list`, NumPy array, or pandas/polars `Series`).\n"
    "A snapshot-rooted indicator (built through `pick()`) takes a Python\n"
    "sequence of `Snapshot`s (or dicts of the same shape).\n\n"
    "The output mirrors the input: a pandas/polars `Series` (index preserved\n"
    "for pandas) when given that library's frame/series, otherwise a NumPy\n"
    "`ndarray`. Warm-up bars are `NaN`. The data is fed through the current\n"
    "state — call `reset()` first for a clean pass.";

const char* const kSignalFeedDoc =
    "feed($self, data)\n--\n\n"
    "Compute the signal over a whole series at once, returning one boolean per\n"
    "bar. `data` is the same as for `Indicator.feed`: a\n"
    "DataFrame/dict of OHLCV columns for a candle-rooted signal, or a 1-D\n"
    "series for an identity-rooted one, or a sequence of `Snapshot`s for a\n"
    "snapshot-rooted one. The output mirrors the input: a boolean\n"
    "pandas/polars `Series`, otherwise a boolean NumPy `ndarray`. Fed\n"
    "through the current state — call `reset()` first for a clean pass.";

}  // namespace kavora::py::classes
