/*
 * Waits for engine downloads and hands the outcome to Python. fetch_frame and list_of both give
 * their task to block_on_released, which runs it with the interpreter lock released; they then
 * turn a provider error into a FetchError, or build the frame or list with the lock held again. A
 * signal handler's exception travels through the slot that the token's poll fills.
 */
#include "data/download.hpp"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "bind/gil.hpp"
#include "interrupts/interrupts.hpp"
#include "net/runtime.hpp"
#include "util/stop.hpp"

namespace kavora::py::data {

using bind::Ref;

errors::ModuleError source_error_to_py(const sources::SourceError& e) { return errors::fetch_failure(e.display()); }

template <class T>
sources::SourceResult<T> block_on_released(sources::SourceTask<T> task) {
  interrupts::InterruptSlot slot;  // released with the lock held, after the wait
  const net::CancelToken token;
  token.set_poll([&slot] {
    bind::GilEnsure locked;
    return slot.check_signals();
  });
  std::optional<sources::SourceResult<T>> out;
  {
    bind::GilRelease unlocked;
    // Two failures are told apart here: a runtime that cannot start ends in stop, while Cancelled
    // leaves out empty, which the test after the wait picks up.
    try {
      try {
        net::start_runtime();
      } catch (const std::system_error& e) {
        stop(fmt::format("the asynchronous download runtime could not be built: {}", e.what()));
      }
      out.emplace(std::move(task).run(token));
    } catch (const net::Cancelled&) {
      // A signal handler raised: its exception is in the slot.
    }
  }
  // The poll captured slot by reference, so it is detached before slot is emptied and goes out of
  // scope.
  token.set_poll(nullptr);
  if (!out) {
    bind::FetchedError raised = slot.take();
    if (!raised) stop("the download was cancelled");
    raised.restore();
    bind::throw_error_set();
  }
  return std::move(*out);
}

template sources::SourceResult<std::vector<market::Atom>> block_on_released(
    sources::SourceTask<std::vector<market::Atom>>);
template sources::SourceResult<std::vector<std::string>> block_on_released(
    sources::SourceTask<std::vector<std::string>>);

Ref fetch_frame(sources::SourceTask<std::vector<market::Atom>> download, const SchemaFor& schema, CandlesOutput output,
                bool candles) {
  auto atoms = block_on_released(std::move(download));
  if (!atoms) throw source_error_to_py(atoms.error());
  // Computed in a statement of its own, because the next line moves the atoms away.
  market::SchemaPtr columns = schema(*atoms);
  return build_series_frame(output, std::move(columns), std::move(*atoms), candles);
}

Ref list_of(sources::SourceTask<std::vector<std::string>> listing) {
  auto symbols = block_on_released(std::move(listing));
  if (!symbols) throw source_error_to_py(symbols.error());
  Ref out = bind::new_list(static_cast<Py_ssize_t>(symbols->size()));
  for (std::size_t i = 0; i < symbols->size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_str((*symbols)[i]));
  return out;
}

}  // namespace kavora::py::data
