#pragma once
// The Coinbase request token: the account's P-256 key read from PEM
// (PKCS#8 or SEC1), and ES256 signatures with deterministic nonces
// (RFC 6979) over a JWT's signing input.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "live/venue/backend.hpp"

namespace kavora::live::coinbase {

struct SigningKey {
  std::array<unsigned char, 32> scalar{};  // big-endian, 0 < d < n
  std::string point;                       // uncompressed, 65 bytes
};

// "invalid EC private key: {}" (Decode) when the text is neither a P-256
// PKCS#8 key nor a SEC1 "EC PRIVATE KEY"; the text never quotes key bytes.
Live<SigningKey> parse_private_key(std::string_view pem);
// The key of a 32-byte big-endian scalar; absent when it is 0 or not below
// the group order.
std::optional<SigningKey> key_from_scalar(const unsigned char* scalar32);
// A key drawn from the OS random source.
SigningKey random_key();

// ECDSA P-256 over SHA-256(message) with the RFC 6979 nonce: r || s, 64 bytes.
std::string es256_sign(const SigningKey& key, std::string_view message);

struct TokenInputs {
  std::string key_name;
  std::string uri;  // "GET api.coinbase.com/api/v3/brokerage/accounts"
  std::int64_t now_s = 0;
  std::uint64_t now_ns = 0;
  std::uint64_t counter = 0;
};
// header.claims.signature, each Base64url without padding.
std::string build_jwt(const SigningKey& key, const TokenInputs& in);

}  // namespace kavora::live::coinbase
