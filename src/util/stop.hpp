#pragma once
// A broken invariant or an invalid parameter: the engine stops the current
// operation with a fixed message. Entry points decide how a stop surfaces.
#include <exception>
#include <string>
#include <utility>

namespace kavora {

class Stop : public std::exception {
 public:
  explicit Stop(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] inline void stop(std::string message) { throw Stop(std::move(message)); }

// A stop for a request beyond one of the system's fixed limits (a chain
// nested deeper than it may be): the caller asked for too much, so entry
// points raise it as ValueError rather than as a fault.
class LimitStop : public Stop {
 public:
  using Stop::Stop;
};

// A stop for input the operation cannot take as it was built (a bar of
// several priced series where a leaf names no asset, a bar without a symbol
// a strict universe requires, a per-symbol factory of the caller's that
// failed): the caller's input, not a fault, so entry points raise it as
// ValueError (a run, as the error class of its own failures).
class InputStop : public Stop {
 public:
  using Stop::Stop;
};

}  // namespace kavora
