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

}  // namespace kavora
