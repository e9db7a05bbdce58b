#pragma once
// How the data API waits for provider work: on the calling thread, with the
// interpreter lock released, on the process's download runtime (two
// "kavora-sources" threads, built on first use). Every 20 ms the waiting
// thread takes the lock just long enough to run the interpreter's signal
// handlers; one that raises (Ctrl-C: KeyboardInterrupt) cancels the
// operation, its transfers are closed, and its exception is raised in place
// of the result.
#include <functional>
#include <string>
#include <vector>

#include "bind/error.hpp"
#include "bind/ref.hpp"
#include "data/frame.hpp"
#include "errors/exceptions.hpp"
#include "sources/mod.hpp"

namespace kavora::py::data {

// The value, or the ValueError of the refusal's message (the grammar's and
// the output choice's refusals).
template <class T>
T value_or_raise(Result<T, std::string> r) {
  if (!r) bind::raise_value_error(r.error());
  return std::move(*r);
}

// The FetchError of a provider failure, carrying the error's own text.
errors::ModuleError source_error_to_py(const sources::SourceError& e);

// Runs the task to its end with the lock released and returns its outcome;
// the lock is held again on every way out.
template <class T>
sources::SourceResult<T> block_on_released(sources::SourceTask<T> task);

extern template sources::SourceResult<std::vector<market::Atom>> block_on_released(
    sources::SourceTask<std::vector<market::Atom>>);
extern template sources::SourceResult<std::vector<std::string>> block_on_released(
    sources::SourceTask<std::vector<std::string>>);

using SchemaFor = std::function<market::SchemaPtr(const std::vector<market::Atom>&)>;

// The download of one series (a task of the client's copy) built into the
// output: FetchError when the provider failed, nothing partial. `candles`:
// the provider gives price bars, so an empty window keeps the OHLCV columns.
bind::Ref fetch_frame(sources::SourceTask<std::vector<market::Atom>> download, const SchemaFor& schema,
                      CandlesOutput output, bool candles);

// A ticker listing as a new list of str, in the provider's order.
bind::Ref list_of(sources::SourceTask<std::vector<std::string>> listing);

}  // namespace kavora::py::data
