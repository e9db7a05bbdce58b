// The Kraken adapter's decoding, envelope, trades and nonces.
#include <gtest/gtest.h>

#include "live/kraken/kraken_wallet.hpp"

namespace kavora::live::kraken {
namespace {

// Lets the tables hold replies as the text the venue would send, so a row can tell 7 from 7.0, or
// a missing field from a null one.
Json KJ(const char* text) { return Json::parse(text); }

TEST(KrakenBase64, StrictTable) {
  struct Row {
    std::string text;
    const char* want;  // decoded bytes, or nullptr when refused
  };
  // In "Zg==" the letters stand for 011001 and 100000: the first eight bits are 0x66, "f", and the
  // four left over are zero. "Zh==" ends in 100001, leaving 0001, so it is refused although a
  // lenient decoder would also read "f".
  const Row rows[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zg", nullptr},    // no padding
      {"Zm8", nullptr},   // no padding
      {"Zh==", nullptr},  // non-zero trailing bits
      {"Zm9=", nullptr},  // non-zero trailing bits
      {"Zg=a", nullptr},  // padding inside
      {"Z===", nullptr},
      {"Zm9v\n", nullptr},  // the caller trims
      {"Zm-v", nullptr},    // url alphabet
      {"Zg==Zg==", nullptr},
  };
  for (const Row& r : rows) {
    auto got = decode_base64_strict(r.text);
    // A null want and an empty one differ: the empty text is valid and must decode to zero bytes.
    if (r.want == nullptr)
      EXPECT_FALSE(got) << r.text;
    else {
      ASSERT_TRUE(got) << r.text;
      EXPECT_EQ(*got, r.want) << r.text;
    }
  }
}

TEST(KrakenBase64, SecretTrimmedAndRefused) {
  // Spaces, a trailing newline and U+3000 around the text are trimmed.
  for (const char* s : {"  Zm9v  ", "Zm9v\n", "\xE3\x80\x80Zm9v\xE3\x80\x80"})
    EXPECT_TRUE(KrakenWallet::create("http://127.0.0.1:1", "k", s)) << s;
  // "Zm8" lacks its padding. The wallet is refused at creation, so a mistyped secret shows up
  // before any request is signed with it.
  auto bad = KrakenWallet::create("http://127.0.0.1:1", "k", "Zm8");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, LiveError::Kind::Decode);
  EXPECT_EQ(bad.error().display().rfind("decode error: invalid base64 API secret: ", 0), 0u);
  // The message must not repeat the secret, because error texts tend to end up in logs.
  EXPECT_EQ(bad.error().display().find("Zm8"), std::string::npos);
}

TEST(KrakenWire, PercentEncode) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  // A space becomes "%20", not "+", and a literal "+" becomes "%2B", so the two stay apart in a
  // form body.
  EXPECT_EQ(percent_encode("a b+c/"), "a%20b%2Bc%2F");
  // Encoding goes byte by byte: a two-byte UTF-8 character gives two escapes.
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
}

TEST(KrakenWire, Envelope) {
  // A text in the error list wins over a result that is also present. Entries that are not texts
  // are skipped, so [1,"B"] reports B and [1] alone lets the result through. A null result is
  // still a result; a reply with neither field is a decode error.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"error":[],"result":{"a":1}})", R"({"a":1})"},
      {R"({"error":["A","B"],"result":{}})", "http 200: A, B"},
      {R"({"error":[1,"B"]})", "http 200: B"},
      {R"({"error":[1],"result":3})", "3"},
      {R"({"error":"x","result":null})", "null"},
      {"{}", "decode error: response carries neither `error` nor `result`"},
      {"null", "decode error: response carries neither `error` nor `result`"},
      {"[1]", "decode error: response carries neither `error` nor `result`"},
  };
  for (const auto& [reply, want] : rows) {
    auto r = envelope_result(KJ(reply));
    EXPECT_EQ(r ? json::compact(*r) : r.error().display(), want) << reply;
  }
}

TEST(KrakenWire, StatusUnknownErrorsAreUnclearPlacements) {
  // Envelope errors after which the venue may or may not have placed the order; every other one refuses.
  const std::pair<const char*, bool> rows[] = {
      {R"({"error":["EService:Unavailable"]})", true},
      {R"({"error":["EService:Busy"]})", true},
      {R"({"error":["EService:Deadline elapsed"]})", true},
      {R"({"error":["EGeneral:Internal error"]})", true},
      {R"({"error":["EGeneral:Internal error:retry"]})", true},
      {R"({"error":["EOrder:Insufficient funds","EService:Busy"]})", true},
      {R"({"error":["EOrder:Insufficient funds"]})", false},
      {R"({"error":["EGeneral:Invalid arguments"]})", false},
      {R"({"error":["EGeneral:Invalid arguments:volume"]})", false},
      {R"({"error":["EOrder:Order minimum not met"]})", false},
      {R"({"error":["EAPI:Invalid nonce"]})", false},
      {R"({"error":["EAPI:Rate limit exceeded"]})", false},
      {R"({"error":["EService:Unavailablex"]})", false},
      {R"({"error":["xEService:Busy"]})", false},
  };
  auto w = KrakenWallet::placeholder();
  for (const auto& [reply, unclear] : rows) {
    auto r = envelope_result(KJ(reply));
    ASSERT_FALSE(r) << reply;
    EXPECT_EQ(status_unknown(r.error()), unclear) << reply;
    EXPECT_EQ(w->placement_unclear(r.error()), unclear) << reply;
  }
  // The same texts outside an envelope are not the venue's codes; the transport's unclear faults stay unclear.
  EXPECT_FALSE(status_unknown(LiveError::decode("EService:Busy")));
  // status_unknown reads the code only from an envelope error, which carries status 200. For a 503
  // it says false, and placement_unclear still says true because the status itself leaves the
  // outcome open.
  EXPECT_FALSE(status_unknown(LiveError::http(503, "EService:Busy")));
  EXPECT_TRUE(w->placement_unclear(LiveError::http(503, "EService:Busy")));
  EXPECT_TRUE(w->placement_unclear(LiveError::network("reset")));
  // A local failure means nothing was sent, so no order can exist.
  EXPECT_FALSE(w->placement_unclear(LiveError::network_local("header")));
  EXPECT_FALSE(w->placement_unclear(LiveError::http(429, "")));
}

TEST(KrakenWire, Trades) {
  struct Row {
    const char* trade;
    const char* want;  // "seq|sort|order|side|size|price|fee" or the error
  };
  // The id passed in, T1, stands in as sort key when the trade has no time. A time that is a text
  // keeps its JSON quotes in the key. A missing order id becomes empty and a missing fee 0, but
  // type, vol and price are required, checked in that order. The id 7.0 is no integer and leaves
  // the sequence unset.
  const Row rows[] = {
      {R"({"trade_id":7,"ordertxid":"O1","type":"buy","vol":"0.5","price":"100.5","time":1.5,"fee":"0.1"})",
       "7|1.5|O1|buy|0.5|100.5|0.1"},
      {R"({"trade_id":7,"type":"sell","vol":1,"price":2})", "7|T1||sell|1|2|0"},
      {R"({"type":"sell","vol":1,"price":2,"fee":"-0.2"})", "-|T1||sell|1|2|-0.2"},
      {R"({"trade_id":7.0,"type":"sell","vol":1,"price":2})", "-|T1||sell|1|2|0"},
      {R"({"trade_id":7,"type":"sell","vol":1,"price":2,"time":"t"})", "7|\"t\"||sell|1|2|0"},
      {R"({"type":"x","vol":1,"price":2})", "decode error: fill has unknown type Some(\"x\")"},
      {R"({"vol":1,"price":2})", "decode error: fill has unknown type None"},
      {"5", "decode error: fill has unknown type None"},
      {R"({"type":"buy","price":2})", "decode error: fill missing vol"},
      {R"({"type":"buy","vol":"","price":2})", "decode error: fill missing vol"},
      {R"({"type":"buy","vol":1})", "decode error: fill missing price"},
  };
  for (const Row& r : rows) {
    auto f = parse_trade("T1", KJ(r.trade));
    std::string got;
    if (!f)
      got = f.error().display();
    else
      got = fmt::format("{}|{}|{}|{}|{}|{}|{}", f->sequence ? std::to_string(*f->sequence) : "-", f->sort_key,
                        f->venue_order_id, f->side == Side::Buy ? "buy" : "sell", f->size, f->price, f->fee);
    EXPECT_EQ(got, r.want) << r.trade;
  }
}

TEST(KrakenNonce, RisesWithinAMillisecondAndAcrossAStepBack) {
  auto w = KrakenWallet::create("http://127.0.0.1:1", "k", "Zm9v");
  ASSERT_TRUE(w);
  KrakenWallet& k = **w;
  std::uint64_t last = 0;
  // A thousand calls take far less than a thousand milliseconds, so the clock alone would repeat
  // values; every nonce must still be greater than the one before.
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t n = k.next_nonce();
    ASSERT_GT(n, last);
    last = n;
  }
  // With the clock a day behind, the nonce continues from last_nonce + 1 instead of following the
  // clock down.
  k.clock_offset = std::chrono::hours(-24);
  EXPECT_EQ(k.next_nonce(), last + 1);
  // Adding 1 to the largest value would wrap to 0, far below the nonces already used. It stays at
  // the maximum instead, and from there on it no longer rises.
  k.last_nonce = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(k.next_nonce(), std::numeric_limits<std::uint64_t>::max());  // saturates
}

TEST(KrakenWire, SignedRequestShape) {
  auto w = KrakenWallet::create("http://127.0.0.1:1///", "key", "Zm9v");
  ASSERT_TRUE(w);
  // The nonce is passed in rather than drawn here, which makes the body and the signature
  // repeatable.
  const HttpRequest bare = (*w)->build_signed("/0/private/Balance", {}, 42);
  EXPECT_EQ(bare.url, "http://127.0.0.1:1/0/private/Balance");
  EXPECT_EQ(bare.body, "nonce=42");
  ASSERT_EQ(bare.headers.size(), 3u);
  EXPECT_EQ(bare.headers[0], (std::pair<std::string, std::string>{"API-Key", "key"}));
  // The signing key is the decoded secret, "foo", not its base64 text "Zm9v". The signature covers
  // the path, the nonce and the exact body, so changing the body after signing would invalidate
  // it.
  EXPECT_EQ(bare.headers[1].second, api_sign("foo", "/0/private/Balance", "42", "nonce=42"));
  // 88 characters are the base64 form of 64 bytes, the size of an HMAC-SHA512: 22 groups of four.
  EXPECT_EQ(bare.headers[1].second.size(), 88u);
  EXPECT_EQ(bare.headers[2].second, "application/x-www-form-urlencoded");
  const HttpRequest p = (*w)->build_signed("/0/private/AddOrder", {{"pair", "XBT USD"}, {"type", "sell"}}, 43);
  // The nonce comes first and the parameters keep the order they were given in.
  EXPECT_EQ(p.body, "nonce=43&pair=XBT%20USD&type=sell");
}

TEST(KrakenBalances, LookupsWithoutRequests) {
  auto w = KrakenWallet::create("http://127.0.0.1:1", "k", "Zm9v");
  ASSERT_TRUE(w);
  KrakenWallet& k = **w;
  k.balances = {{"ZUSD", 10.0}, {"XXBT", 0.5}, {"ETH", 2.0}};
  // A plain asset name also finds the venue's prefixed one: USD reads ZUSD and XBT reads XXBT. An
  // asset that is not held gives 0.
  EXPECT_EQ(k.balance_of("USD"), 10.0);
  EXPECT_EQ(k.balance_of("XBT"), 0.5);
  EXPECT_EQ(k.balance_of("DOGE"), 0.0);
  EXPECT_EQ(k.funds(), 10.0);
  EXPECT_EQ(k.base_balance("XBTUSD"), 0.0);  // no pair table: no request either
  EXPECT_EQ(k.core.transport.requests(), 0u);
  // The pair table maps the symbol to the asset name under which the balance is kept; without this
  // entry the lookup above gave 0.
  k.pairs["XBTUSD"] = PairMeta{"XXBT", {}};
  EXPECT_EQ(k.base_balance("XBTUSD"), 0.5);
  k.core.marks.insert_or_assign(Symbol("XBTUSD"), 100.0);
  // 10 in cash plus 0.5 XXBT at the mark of 100 makes 60. ETH has neither a mark nor a pair here,
  // so its 2.0 add nothing.
  EXPECT_EQ(k.equity(), 60.0);
  EXPECT_FALSE(k.can_short());
  EXPECT_EQ(k.data_sources(), std::vector<std::string>{"kraken"});
}

}  // namespace
}  // namespace kavora::live::kraken
