// The Coinbase adapter's replies, the key reader and the ES256 tokens.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "live/coinbase/coinbase_wallet.hpp"

namespace kavora::live::coinbase {
namespace {

Json CJ(const char* text) { return Json::parse(text); }

std::string hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02X}", c);
  return out;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The RFC 6979 A.2.5 key.
const char* kScalar = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
const char* kPkcs8 =
    "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgya+p2EW6dRZrXCFX\n"
    "Z7HWk05Qw9s26JsSe4piKxIPZyGhRANCAARg/tS6JVqdMclh63TGNW1owEm4kjth\n"
    "+mzmaWIuYPKftnkD/hAIuLyZpBrp6VYovGTy8bIMLX6fUXejwpTURiKZ\n-----END PRIVATE KEY-----\n";
const char* kSec1 =
    "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAoGCCqGSM49\n"
    "AwEHoUQDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8\n"
    "maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==\n-----END EC PRIVATE KEY-----\n";

SigningKey vector_key() {
  const std::string s = unhex(kScalar);
  return key_from_scalar(reinterpret_cast<const unsigned char*>(s.data())).value();
}

// r = x(kG) mod n: the nonce k the signature was made with.
std::string r_of_nonce(const char* k_hex) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* k = nullptr;
  BN_hex2bn(&k, k_hex);
  EC_POINT* p = EC_POINT_new(g);
  EC_POINT_mul(g, p, k, nullptr, nullptr, nullptr);
  BIGNUM* x = BN_new();
  EC_POINT_get_affine_coordinates(g, p, x, nullptr, nullptr);
  BN_CTX* ctx = BN_CTX_new();
  BN_nnmod(x, x, EC_GROUP_get0_order(g), ctx);
  BN_CTX_free(ctx);
  unsigned char buf[32];
  BN_bn2binpad(x, buf, 32);
  BN_free(x);
  BN_free(k);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  return hex(std::string_view(reinterpret_cast<const char*>(buf), 32));
}

TEST(CoinbaseTokens, Rfc6979Vectors) {
  struct Row {
    const char* message;
    const char* k;
    const char* r;
    const char* s;
  };
  const Row rows[] = {
      {"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
       "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
       "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  const SigningKey key = vector_key();
  for (const Row& r : rows) {
    const std::string sig = es256_sign(key, r.message);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(hex(sig.substr(0, 32)), r.r) << r.message;
    EXPECT_EQ(hex(sig.substr(32)), r.s) << r.message;
    EXPECT_EQ(r_of_nonce(r.k), r.r) << r.message;  // the nonce is the RFC's k
  }
}

TEST(CoinbaseTokens, KeyTable) {
  const std::string one_line = [] {
    std::string s = kSec1, out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  }();
  struct Row {
    std::string pem;
    bool ok;
  };
  const Row rows[] = {
      {kPkcs8, true},
      {kSec1, true},
      {"\n\n  " + std::string(kSec1) + "  \n\n", true},
      {one_line, true},          // literal \n, no real line feed
      {one_line + "\n", false},  // a real line feed too: left as is
      {"-----BEGIN PRIVATE KEY-----\nMIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDAAAAAAAAAAAAAAAAAA\n"
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAq1SpjOsfCtKhZANiAATYoX5VuOL0\n"
       "e8Np/ZYWaVzic9zk4weDCmX1pKmqiWfJh67qetNlZ3oTv9ZcP+WmaTm9xTVCxSE6\n"
       "UTRduoIgq7I8cWWaTYULO7r/jQNb0IpZ6zIJnJapBJ5NfUNc9nVxO8g=\n-----END PRIVATE KEY-----\n",
       false},  // P-384 PKCS#8
      {"-----BEGIN EC PRIVATE KEY-----\nMIGkAgEBBDAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"
       "q1SpjOsfCtKgBwYFK4EEACKhZANiAATYoX5VuOL0e8Np/ZYWaVzic9zk4weDCmX1\n"
       "pKmqiWfJh67qetNlZ3oTv9ZcP+WmaTm9xTVCxSE6UTRduoIgq7I8cWWaTYULO7r/\n"
       "jQNb0IpZ6zIJnJapBJ5NfUNc9nVxO8g=\n-----END EC PRIVATE KEY-----\n",
       false},  // P-384 SEC1
      {"-----BEGIN EC PRIVATE KEY-----\nMDECAQEEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAoAoGCCqGSM49AwEH\n"
       "-----END EC PRIVATE KEY-----\n",
       false},  // zero scalar
      {"-----BEGIN EC PRIVATE KEY-----\nMDECAQEEIP////8AAAAA//////////+85vqtpxeehPO5ysL8YyVRoAoGCCqGSM49AwEH\n"
       "-----END EC PRIVATE KEY-----\n",
       false},  // the group order itself
      {"-----BEGIN EC PRIVATE "
       "KEY-----"
       "\nMHcCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAoGCCqGSM49AwEHoUQDQgAEfPJ7GI0DT36KUjgDBLUaw8CJaeJ38hs1p"
       "gtI/EdmmXgHd1UQ247QQCk9msafdDDbun2t5jzpgimeBLedInhz0Q==\n"
       "-----END EC PRIVATE KEY-----\n",
       false},  // carried point of another scalar
      {"", false},
      {"garbage", false},
      {"-----BEGIN EC PRIVATE KEY-----\nnot base64\n-----END EC PRIVATE KEY-----\n", false},
  };
  const SigningKey want = vector_key();
  for (const Row& r : rows) {
    auto k = parse_private_key(r.pem);
    if (r.ok) {
      ASSERT_TRUE(k) << r.pem << (k ? "" : k.error().display());
      EXPECT_EQ(k->scalar, want.scalar);
      EXPECT_EQ(k->point, want.point);
    } else {
      ASSERT_FALSE(k) << r.pem;
      const std::string t = k.error().display();
      EXPECT_EQ(t.rfind("decode error: invalid EC private key: ", 0), 0u) << t;
      // No key bytes: neither base64 body text nor hex digits of the scalar.
      EXPECT_EQ(t.find("MH"), std::string::npos) << t;
      EXPECT_EQ(t.find("MIG"), std::string::npos) << t;
      EXPECT_EQ(t.find("C9AF"), std::string::npos) << t;
    }
  }
}

TEST(CoinbaseTokens, JwtShapeAndDeterminism) {
  const SigningKey key = vector_key();
  TokenInputs in{"organizations/o/apiKeys/k", "GET api.coinbase.com/api/v3/brokerage/accounts", 1700000000,
                 1700000000123456789ull, 255};
  const std::string t = build_jwt(key, in);
  EXPECT_EQ(t, build_jwt(key, in));
  const auto dot1 = t.find('.'), dot2 = t.rfind('.');
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(t.find('='), std::string::npos);
  EXPECT_EQ(t.size() - dot2 - 1, 86u);  // 64 bytes, unpadded
  const std::string header = "{\"alg\":\"ES256\",\"kid\":\"organizations/o/apiKeys/k\",\"nonce\":\"" +
                             fmt::format("{:x}", 1700000000123456789ull) + "ff\",\"typ\":\"JWT\"}";
  EXPECT_EQ(t.substr(0, dot1), base64url_encode(header));
  const std::string claims =
      "{\"exp\":1700000120,\"iss\":\"cdp\",\"nbf\":1700000000,\"sub\":\"organizations/o/apiKeys/k\","
      "\"uri\":\"GET api.coinbase.com/api/v3/brokerage/accounts\"}";
  EXPECT_EQ(t.substr(dot1 + 1, dot2 - dot1 - 1), base64url_encode(claims));
}

TEST(CoinbaseTokens, SignedRequestShape) {
  CoinbaseWallet w("http://127.0.0.1:9/", "kn", vector_key());
  EXPECT_EQ(w.host, "127.0.0.1:9");
  const HttpRequest a = w.build_signed("GET", "/accounts", {{"limit", "250"}, {"cursor", "c 1"}}, std::nullopt);
  EXPECT_EQ(a.url, "http://127.0.0.1:9/api/v3/brokerage/accounts?limit=250&cursor=c%201");
  EXPECT_TRUE(a.body.empty());
  ASSERT_EQ(a.headers.size(), 2u);
  EXPECT_EQ(a.headers[0].second.rfind("Bearer ", 0), 0u);
  EXPECT_EQ(a.headers[1], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(w.request_counter, 1u);
  const HttpRequest b = w.build_signed("POST", "/orders", {}, Json{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(b.body, R"({"a":"x","b":1})");
  EXPECT_EQ(w.request_counter, 2u);
}

TEST(CoinbaseReplies, HostOf) {
  const std::pair<const char*, const char*> rows[] = {
      {"https://api.venue.invalid", "api.venue.invalid"},
      {"https://api.venue.invalid///", "api.venue.invalid"},
      {"http://127.0.0.1:8080/base/", "127.0.0.1:8080/base"},
      {"api.coinbase.com/", "api.coinbase.com/"},
      {"a://b://c", "b://c"},
      {"", ""},
  };
  for (const auto& [url, want] : rows) EXPECT_EQ(host_of(url), want) << url;
}

TEST(CoinbaseReplies, OrderResultId) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"success":true,"success_response":{"order_id":"A"}})", "A"},
      {R"({"success":true,"success_response":{"order_id":""},"order_id":"X"})", "X"},
      {R"({"success":true})", "decode error: order response missing order_id"},
      // ruling: a reply that does not say whether the order exists is undecodable (and looked up)
      {R"({"success":true,"order_id":""})", "decode error: order response missing order_id"},
      {R"({"success":"true","order_id":"X"})", "decode error: order response carried no boolean `success`"},
      {R"({"error":"INTERNAL","message":"m"})", "decode error: order response carried no boolean `success`"},
      {"[]", "decode error: order response carried no boolean `success`"},
      {"null", "decode error: order response was empty"},
      {R"({"success":false,"error_response":{"message":"m","error":"e"}})", "http 200: m"},
      {R"({"success":false,"error_response":{"error":"e"}})", "http 200: e"},
      {R"({"success":false,"error_response":{"message":5,"error":"e"},"failure_reason":"F"})", "http 200: F"},
      {R"({"success":false,"error_response":{"message":5,"error":"e"}})", "http 200: order rejected"},
      {R"({"success":false})", "http 200: order rejected"},
  };
  for (const auto& [reply, want] : rows) {
    auto r = order_result_id(CJ(reply));
    EXPECT_EQ(r ? *r : r.error().display(), want) << reply;
  }
}

TEST(CoinbaseReplies, Fills) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"trade_id":"t","order_id":"o","sequence_timestamp":"s","side":"SELL","size":"1.5","price":2,"commission":"0.1"})",
       "t|s|o|sell|1.5|2|0.1"},
      {R"({"trade_id":"t","side":"Sell","size":1,"price":2,"commission":"-0.5"})", "t|t||sell|1|2|0"},
      {R"({"trade_id":"t","side":"short","size":1,"price":2,"commission":"x"})", "t|t||buy|1|2|0"},
      {R"({"trade_id":"t","size":1,"price":2})", "t|t||buy|1|2|0"},
      {R"({"trade_id":5,"size":1,"price":2})", "decode error: fill missing trade_id"},
      {R"({"trade_id":"t"})", "decode error: fill missing size"},
      {R"({"trade_id":"t","size":"","price":1})", "decode error: fill missing size"},
      {R"({"trade_id":"t","size":"1"})", "decode error: fill missing price"},
  };
  for (const auto& [row, want] : rows) {
    auto f = parse_fill(CJ(row));
    const std::string got = f ? fmt::format("{}|{}|{}|{}|{}|{}|{}", f->fill_id, f->sort_key, f->venue_order_id,
                                            f->side == Side::Buy ? "buy" : "sell", f->size, f->price, f->fee)
                              : f.error().display();
    EXPECT_EQ(got, want) << row;
    if (f) {
      EXPECT_FALSE(f->sequence);
    }
  }
}

TEST(CoinbaseReplies, CancelResult) {
  // ruling: only a per-order `success` true counts; anything else keeps the order tracked
  const std::pair<const char*, const char*> rows[] = {
      {R"({"results":[{"success":true,"order_id":"A"}]})", "done"},
      {R"({"results":[{"success":true,"order_id":"B"},{"success":false,"order_id":"A","failure_reason":"F"}]})",
       "http 200: F"},
      {R"({"results":[{"success":false,"order_id":"A"}]})", "http 200: cancel failed"},
      {R"({"results":[{"success":"true","order_id":"A"}]})", "http 200: cancel failed"},
      {R"({"results":[]})", "decode error: cancel response carried no per-order result"},
      {"null", "decode error: cancel response carried no per-order result"},
  };
  for (const auto& [reply, want] : rows) {
    auto r = cancel_result(CJ(reply), "A");
    EXPECT_EQ(r ? std::string("done") : r.error().display(), want) << reply;
  }
}

TEST(CoinbaseBalances, Lookups) {
  CoinbaseWallet w("http://127.0.0.1:9", "kn", vector_key(), "eur");
  EXPECT_EQ(w.funds(), 0.0);
  EXPECT_EQ(w.base_balance("ETH-USD"), 0.0);
  w.balances = {{"ETH", 2.0}, {"eur", 5.0}};
  EXPECT_EQ(w.base_balance("ETH-USD"), 2.0);
  EXPECT_EQ(w.base_balance("ETH"), 2.0);
  EXPECT_EQ(w.funds(), 5.0);
  EXPECT_EQ(w.quote_ccy(), std::optional<std::string>("eur"));
}

TEST(CoinbaseTokens, PlaceholderIsInertAndUnsharedByDefault) {
  auto a = CoinbaseWallet::placeholder();
  auto b = CoinbaseWallet::placeholder();
  EXPECT_EQ(a->core.transport.requests(), 0u);
  EXPECT_EQ(a->quote_ccy(), std::optional<std::string>("USD"));
  // Drawn from the OS random source: no scalar is built in.
  EXPECT_NE(a->build_signed("GET", "/x", {}, std::nullopt).headers[0].second,
            b->build_signed("GET", "/x", {}, std::nullopt).headers[0].second);
  EXPECT_NO_THROW(CoinbaseWallet::placeholder(kScalar));
  EXPECT_THROW(CoinbaseWallet::placeholder(std::string(64, '0')), Stop);
}

}  // namespace
}  // namespace kavora::live::coinbase
