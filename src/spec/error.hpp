#pragma once
// The error value of the spec layer: a message with an optional cause. A
// context error ("normalising YAML tags in doc.yaml") stands over the error
// that caused it; the full rendering writes each level, outer first,
// separated by ": ".
#include <memory>
#include <string>

namespace kavora::spec {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // `context` standing over `cause`.
  static Error context(std::string context, Error cause);

  // This level's own text (the context text of a context error).
  const std::string& message() const noexcept { return message_; }
  // The error below this one, or nullptr.
  const Error* cause() const noexcept { return cause_.get(); }
  // Every level, outer first: "context: cause: ...".
  std::string render() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;  // immutable once made, so sharing it on copy is safe
};

}  // namespace kavora::spec
