// Request signing of the live wallets: a Coinbase ES256 token (RFC 6979
// nonce, libgcrypt), the signature alone, and a Kraken HMAC-SHA512 API-Sign.
#include <benchmark/benchmark.h>

#include "live/coinbase/token.hpp"
#include "live/kraken/kraken_wallet.hpp"

namespace {

using namespace kavora::live;

// The scalar bytes run 1, 8, 15 up to 218, so none overflows a byte. The value is non-zero and
// below the P-256 order, as a private key must be, and the dereference relies on that.
coinbase::SigningKey bench_key() {
  unsigned char s[32];
  for (int i = 0; i < 32; ++i) s[i] = static_cast<unsigned char>(i * 7 + 1);
  return *coinbase::key_from_scalar(s);
}

void BM_CoinbaseToken(benchmark::State& state) {
  const coinbase::SigningKey key = bench_key();
  coinbase::TokenInputs in{"organizations/o/apiKeys/k", "GET api.coinbase.com/api/v3/brokerage/accounts", 1700000000,
                           1700000000123456789ull, 0};
  for (auto _ : state) {
    // A new counter gives each iteration a different input while the timestamps stay fixed.
    ++in.counter;
    benchmark::DoNotOptimize(coinbase::build_jwt(key, in));
  }
}
BENCHMARK(BM_CoinbaseToken);

void BM_Es256Sign(benchmark::State& state) {
  const coinbase::SigningKey key = bench_key();
  const std::string input(260, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(coinbase::es256_sign(key, input));
}
BENCHMARK(BM_Es256Sign);

void BM_KrakenApiSign(benchmark::State& state) {
  const std::string secret(64, 's');
  // The nonce in this body repeats the one passed separately to api_sign, so change both together.
  const std::string body = "nonce=1700000000123&pair=XBTUSD&type=buy&ordertype=limit&volume=0.50000000";
  for (auto _ : state) benchmark::DoNotOptimize(kraken::api_sign(secret, "/0/private/AddOrder", "1700000000123", body));
}
BENCHMARK(BM_KrakenApiSign);

}  // namespace
