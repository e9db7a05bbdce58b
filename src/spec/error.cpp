/*
 * Builds and renders chains of errors; `render` walks the causes in a loop, so context "a" over
 * "b" over "c" gives "a: b: c".
 */
#include "spec/error.hpp"

namespace kavora::spec {

Error Error::context(std::string context, Error cause) {
  Error e(std::move(context));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::render() const {
  std::string out = message_;
  for (const Error* c = cause(); c; c = c->cause()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

}  // namespace kavora::spec
