// The OKX adapter's reply checks, fill rows and signing. Rows marked "ruling"
// are where this adapter departs from the first design on purpose.
#include <gtest/gtest.h>

#include "live/okx/okx_wallet.hpp"

namespace kavora::live::okx {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(OkxReplies, OkData) {
  auto rows = ok_data(J(R"({"code":"0","msg":"","data":[{"a":1},{"a":2}]})"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_TRUE(ok_data(J(R"({"code":"0"})"))->empty());
  auto bad = ok_data(J(R"({"code":"50011","data":[{"a":1}]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "http 200: code 50011: ");
  // ruling: no text code, or an empty body, is a Decode error (never an empty account)
  for (const char* t : {R"({"data":[]})", R"({"code":0,"data":[]})", "null", "[]"}) {
    auto r = ok_data(J(t));
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().display(), "decode error: reply carried no code") << t;
  }
}

TEST(OkxReplies, OrderResultId) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"code":"0","data":[{"sCode":"0","ordId":"123"}]})", "123"},
      {R"({"code":"0","data":[{"ordId":"9"}]})", "9"},
      {R"({"code":"0","data":[{"sCode":"51008"}]})", "http 200: sCode 51008: order rejected"},
      {R"({"code":"0","data":[{"sCode":"51008","sMsg":"no funds"}]})", "http 200: sCode 51008: no funds"},
      {R"({"code":"0","data":[{"sCode":"0","ordId":""}]})", "decode error: order response missing ordId"},
      {R"({"code":"0","data":[]})", "decode error: order response carried no data row"},
      {R"({"code":"1","msg":"All operations failed","data":[]})", "http 200: code 1: All operations failed"},
  };
  for (const auto& [reply, want] : rows) {
    auto r = order_result_id(J(reply), "ordId");
    EXPECT_EQ(r ? *r : r.error().display(), want) << reply;
  }
  EXPECT_EQ(order_result_id(J(R"({"code":"0","data":[{"sCode":"0","algoId":"a1"}]})"), "algoId").value(), "a1");
}

TEST(OkxReplies, CancelResult) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"code":"0","data":[{"sCode":"0"}]})", "done"},
      {R"({"code":"0","data":[{"sCode":"51401","sMsg":"already canceled"}]})", "done"},
      {R"({"code":"0","data":[{"sCode":"51503"}]})", "done"},
      {R"({"code":"0","data":[{"sCode":"51410"}]})", "http 200: cancel failed"},
      {R"({"code":"0","data":[{"sCode":"51410","sMsg":"pending"}]})", "http 200: pending"},
      // ruling: every other shape is a failure, and the order stays tracked
      {R"({"code":"1","msg":"x","data":[]})", "http 200: code 1: x"},
      {R"({"code":"0","data":[]})", "decode error: cancel response carried no data row"},
      {R"({"code":"0","data":[{"sCode":0}]})", "decode error: cancel response missing sCode"},
      {R"({"code":"0","data":[5]})", "decode error: cancel response missing sCode"},
      {"null", "decode error: reply carried no code"},
  };
  for (const auto& [reply, want] : rows) {
    auto r = cancel_result(J(reply));
    EXPECT_EQ(r ? std::string("done") : r.error().display(), want) << reply;
  }
}

TEST(OkxReplies, ParseFill) {
  auto f = parse_fill(J(R"({"billId":"+007","ordId":"o","side":"buy","fillSz":"3","fillPx":"101.5","fee":"-0.05"})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->sequence, 7);
  EXPECT_EQ(f->fill_id, "7");
  EXPECT_EQ(f->side, Side::Buy);
  EXPECT_DOUBLE_EQ(f->fee, 0.05);
  auto g = parse_fill(J(R"({"billId":"8","side":"Buy","fillSz":1,"fillPx":"1","fee":"0.02"})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->side, Side::Sell);
  EXPECT_EQ(g->fee, 0.0);
  EXPECT_EQ(g->venue_order_id, "");
  const std::pair<const char*, const char*> bad[] = {
      {R"({"billId":"x1","fillSz":"1","fillPx":"1"})", "decode error: fill missing billId"},
      {R"({"billId":8,"fillSz":"1","fillPx":"1"})", "decode error: fill missing billId"},
      {R"({"billId":"99999999999999999999","fillSz":"1","fillPx":"1"})", "decode error: fill missing billId"},
      {R"({"billId":"1","fillPx":"1"})", "decode error: fill missing fillSz"},
      {R"({"billId":"1","fillSz":"1","fillPx":""})", "decode error: fill missing fillPx"},
      {R"([1])", "decode error: fill missing billId"},
  };
  for (const auto& [row, want] : bad) {
    auto r = parse_fill(J(row));
    ASSERT_FALSE(r) << row;
    EXPECT_EQ(r.error().display(), want);
  }
}

TEST(OkxReplies, AlgoLegState) {
  // reply -> "resting", "gone", "triggered c1 c2", or the error text
  const std::pair<const char*, const char*> cases[] = {
      {R"({"code":"0","data":[{"algoId":"a1","state":"live","ordId":"","ordIdList":[]}]})", "resting"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"pause"}]})", "resting"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"effective","ordId":"c2","ordIdList":["c1","c2"]}]})",
       "triggered c1 c2"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"effective","ordId":"c3"}]})", "triggered c3"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"partially_effective","ordIdList":["c4",""]}]})", "triggered c4"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"canceled","ordIdList":[]}]})", "gone"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"order_failed"}]})", "gone"},
      {R"({"code":"51603","msg":"Order does not exist","data":[]})", "gone"},
      {R"({"code":"0","data":[]})", "gone"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"effective","ordIdList":[]}]})",
       R"(decode error: algo order a1 reported state "effective" and no order id)"},
      {R"({"code":"0","data":[{"algoId":"a9","state":"live"}]})",
       "decode error: algo order a1 look-up answered for another order"},
      {R"({"code":"50001","msg":"busy","data":[]})", "http 200: code 50001: busy"},
      {R"(null)", "decode error: reply carried no code"},
  };
  for (const auto& [reply, want] : cases) {
    auto r = algo_leg_state(J(reply), "a1");
    std::string got;
    if (!r) {
      got = r.error().display();
    } else if (r->phase == LegState::Phase::Triggered) {
      got = "triggered";
      for (const auto& o : r->orders) got += " " + o;
    } else {
      got = r->phase == LegState::Phase::Resting ? "resting" : "gone";
    }
    EXPECT_EQ(got, want) << reply;
  }
}

TEST(OkxSigning, TimestampAndHmac) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(milliseconds(1'700'000'000'123));
  const std::string ts = iso_timestamp(t);
  EXPECT_EQ(ts, "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(ts.size(), 24u);
  EXPECT_EQ(iso_timestamp(system_clock::time_point(milliseconds(5))), "1970-01-01T00:00:00.005Z");
  // RFC 4231 case 2, then a key longer than the block (hashed first, as HMAC does).
  EXPECT_EQ(hmac_sha256_base64("Jefe", "what do ya want for nothing?"), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  EXPECT_EQ(hmac_sha256_base64(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "YOQxWR7gtn8Niiaqy/W3f44LxiE3KMUUBUYEDw7jf1Q=");
}

TEST(OkxSigning, Headers) {
  OkxWallet w("http://h.invalid///", "key", "secret", "pass");
  std::string err;
  auto get = w.build_signed("GET", "/api/v5/account/positions", {{"instType", "SWAP"}}, std::nullopt, err);
  ASSERT_TRUE(err.empty());
  EXPECT_EQ(get.url, "http://h.invalid/api/v5/account/positions?instType=SWAP");
  ASSERT_EQ(get.headers.size(), 5u);
  const std::string& ts = get.headers[2].second;
  EXPECT_EQ(get.headers[1].second, hmac_sha256_base64("secret", ts + "GET/api/v5/account/positions?instType=SWAP"));
  EXPECT_EQ(get.headers[4], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  w.simulated = true;
  auto post = w.build_signed("POST", "/api/v5/trade/order", {}, Json{{"sz", "1"}, {"instId", "A"}}, err);
  EXPECT_EQ(post.body, R"({"instId":"A","sz":"1"})");
  ASSERT_EQ(post.headers.size(), 6u);
  EXPECT_EQ(post.headers[5], (std::pair<std::string, std::string>{"x-simulated-trading", "1"}));
  EXPECT_EQ(post.headers[1].second,
            hmac_sha256_base64("secret", post.headers[2].second + "POST/api/v5/trade/order" + post.body));
  // ruling: a credential with a control byte fails here, before anything is sent
  OkxWallet bad("http://h.invalid", "key\r\nX: y", "secret", "pass");
  auto r = bad.signed_request("GET", "/x", {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "network error: an API credential holds a control byte");
  EXPECT_EQ(bad.core.transport.requests(), 0u);
}

}  // namespace
}  // namespace kavora::live::okx
