/*
 * Turns an exception raised by a Python signal handler into a stored one plus a cancel flag, with
 * the interpreter lock taken only for the check and the flag set after the exception is stored.
 */
#include "interrupts/interrupts.hpp"

#include "bind/gil.hpp"

namespace kavora::py::interrupts {

InterruptSlot::~InterruptSlot() = default;

void InterruptSlot::store(bind::FetchedError e) {
  // The older exception is released after the slot is unlocked.
  bind::FetchedError older = slot_.with(
      [&](bind::FetchedError& held) {
        // Moved out and returned, because dropping a Python exception can run Python code, which
        // must not happen while the mutex is held.
        bind::FetchedError prev = std::move(held);
        held = std::move(e);
        return prev;
      },
      kSlotPoisoned);
}

bool InterruptSlot::check_signals() {
  if (PyErr_CheckSignals() == 0) return false;
  store(bind::FetchedError::fetch());
  return true;
}

bind::FetchedError InterruptSlot::take() {
  return slot_.with([](bind::FetchedError& held) { return std::move(held); }, kSlotPoisoned);
}

bool InterruptSlot::holds() {
  return slot_.with([](bind::FetchedError& held) { return static_cast<bool>(held); }, kSlotPoisoned);
}

void SweepInterrupt::poll() {
  polls_.fetch_add(1, std::memory_order_relaxed);
  bool raised;
  {
    bind::GilEnsure locked;
    raised = slot_.check_signals();
  }
  if (raised) cancel();
}

}  // namespace kavora::py::interrupts
