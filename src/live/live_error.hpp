#pragma once
// The error of every live REST call: the request could not be made or read
// (Network), the venue answered with a failure status or stated a failure
// inside a successful reply (Http), or the reply could not be used (Decode).
#include <cstdint>
#include <string>

namespace kavora::live {

struct LiveError {
  enum class Kind : std::uint8_t { Network = 0, Http = 1, Decode = 2 };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Http only
  std::string text;          // the description, or the Http body
  // Set when the request never left this process (a header that could not be
  // written, for instance): the venue cannot have acted on it.
  bool local = false;

  static LiveError network(std::string text) { return {Kind::Network, 0, std::move(text), false}; }
  static LiveError network_local(std::string text) { return {Kind::Network, 0, std::move(text), true}; }
  static LiveError http(std::uint16_t status, std::string body) { return {Kind::Http, status, std::move(body), false}; }
  static LiveError decode(std::string text) { return {Kind::Decode, 0, std::move(text), false}; }

  // "network error: {}", "http {}: {}", "decode error: {}".
  std::string display() const;

  // Whether the venue may have acted on the request although the reply does
  // not say so: a transfer that failed after it was sent (time-out, reset),
  // a 5xx status, or a reply that could not be read.
  bool unclear() const noexcept {
    switch (kind) {
      case Kind::Network: return !local;
      case Kind::Http: return status >= 500;
      case Kind::Decode: return true;
    }
    return true;
  }
};

}  // namespace kavora::live
