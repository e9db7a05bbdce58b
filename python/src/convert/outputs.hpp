#pragma once
// The output side of batch feeds: which container family to return (decided
// from the input), NumPy arrays built by name when needed, and the per-line
// value dict of a multi-output indicator.
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "bind/ref.hpp"
#include "market/atom.hpp"
#include "util/stop.hpp"

namespace kavora::py::convert {

struct OutputKind {
  enum class Family { Numpy, Pandas, Polars };
  Family family = Family::Numpy;
  bind::Ref index;  // the pandas input's `index` (Pandas only)

  // By the first dot-separated component of the input type's `__module__`:
  // "pandas" (reads the input's `index`, whose failure raises), "polars",
  // anything else (also an unreadable module) NumPy.
  static OutputKind detect(PyObject* input);
};

// A new float64 NumPy array of the values, absent values as NaN.
bind::Ref ndarray_from_values(std::span<const std::optional<double>> values);
// A new uninitialised float64 NumPy array of length n.
bind::Ref empty_f64_array(std::size_t n);

// A writable float64 view of a NumPy array made by empty_f64_array; refuses a
// read-only buffer with TypeError "numpy array is not writable".
class WritableF64 {
 public:
  explicit WritableF64(PyObject* array);
  WritableF64(const WritableF64&) = delete;
  WritableF64& operator=(const WritableF64&) = delete;
  ~WritableF64() { PyBuffer_Release(&view_); }
  double* data() noexcept { return static_cast<double*>(view_.buf); }
  std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len / view_.itemsize); }

 private:
  Py_buffer view_;
};

// The per-chunk action of a multi-output batch feed: runs the chain's flat
// batch update over each chunk into a scratch area (line k's value for chunk
// row j at k * n + j) and copies every line's values into its output array at
// the rows written so far, dropping any beyond the array's length.
//
// `flat_update(std::span<const In> chunk, std::span<double> scratch,
// std::size_t lines)` is the chain's update_slice_flat.
template <class FlatUpdate>
class LineWriter {
 public:
  static constexpr std::size_t kChunk = 1024;

  LineWriter(FlatUpdate update, std::span<WritableF64* const> outputs)
      : update_(std::move(update)), outputs_(outputs.begin(), outputs.end()), scratch_(kChunk * outputs.size()) {}

  template <class In>
  void operator()(std::span<const In> chunk) {
    const std::size_t n = chunk.size(), lines = outputs_.size();
    if (scratch_.size() < n * lines) stop("multi-output scratch area is smaller than one chunk of lines");
    update_(chunk, std::span<double>(scratch_.data(), n * lines), lines);
    for (std::size_t k = 0; k < lines; ++k) {
      WritableF64& out = *outputs_[k];
      for (std::size_t j = 0; j < n && written_ + j < out.size(); ++j) out.data()[written_ + j] = scratch_[k * n + j];
    }
    written_ += n;
  }

  std::size_t written() const noexcept { return written_; }

 private:
  FlatUpdate update_;
  std::vector<WritableF64*> outputs_;
  std::vector<double> scratch_;
  std::size_t written_ = 0;
};

// The atoms of a chunk of candles (candle present, no overlays, no time), for
// chains rooted at atoms; `atoms` is cleared and reused chunk after chunk.
void candles_as_atoms(std::span<const market::Candle> chunk, std::vector<market::Atom>& atoms);

// {names[i]: float(values[i])} for i below the shorter length.
bind::Ref values_to_dict(std::span<const std::string> names, std::span<const double> values);

}  // namespace kavora::py::convert
