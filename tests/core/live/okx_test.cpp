// The OKX adapter's reply checks, fill rows and signing. Rows marked "ruling"
// are where this adapter departs from the first design on purpose.
#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include "live/okx/okx_wallet.hpp"

namespace kavora::live::okx {
namespace {

// Keeps the rows in the venue's own notation, where "0" and 0 are different codes; several rows
// below depend on that difference.
Json J(const char* text) { return Json::parse(text); }

TEST(OkxReplies, OkData) {
  auto rows = ok_data(J(R"({"code":"0","msg":"","data":[{"a":1},{"a":2}]})"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  // A good code without a data field is an empty list, not an error.
  EXPECT_TRUE(ok_data(J(R"({"code":"0"})"))->empty());
  // A code other than "0" fails the reply even when data rows came with it, so those rows are not
  // used. Without a msg the text ends after the colon.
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
  // The reply is checked from the outside in: envelope code, presence of a row, the row's sCode,
  // then the id. A row without sCode passes if it names an id, but an accepted order with an empty
  // id is an error, since nothing could later be looked up or cancelled by it.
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
  // The caller names the id field, so the same checks serve plain orders (ordId) and algo orders
  // (algoId).
  EXPECT_EQ(order_result_id(J(R"({"code":"0","data":[{"sCode":"0","algoId":"a1"}]})"), "algoId").value(), "a1");
}

TEST(OkxReplies, CancelResult) {
  // Besides "0", the codes 51401 and 51503 count as done. For another code such as 51410 the error
  // carries sMsg alone, or "cancel failed" without one. A numeric sCode counts as missing.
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
  // The id is read as a number: "+007" becomes sequence 7, and fill_id is written back from it as
  // "7". Two spellings of one id therefore give the same fill_id.
  EXPECT_EQ(*f->sequence, 7);
  EXPECT_EQ(f->fill_id, "7");
  EXPECT_EQ(f->side, Side::Buy);
  // The sign is turned round: the venue reports a charge as negative, so -0.05 becomes a cost of
  // 0.05.
  EXPECT_DOUBLE_EQ(f->fee, 0.05);
  auto g = parse_fill(J(R"({"billId":"8","side":"Buy","fillSz":1,"fillPx":"1","fee":"0.02"})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->side, Side::Sell);
  // A positive fee is a rebate and is cut to 0 here, whereas the Kraken reader keeps a negative
  // fee as it came.
  EXPECT_EQ(g->fee, 0.0);
  EXPECT_EQ(g->venue_order_id, "");
  // billId must be a text holding an integer that fits: the number 8 is refused although fillSz
  // may be a number, and twenty nines exceed 64 bits and are refused rather than clipped. It is
  // checked first, then fillSz, then fillPx.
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
  // reply -> "resting", "gone", "triggered c1 c2" (a resting leg may name orders too), or the error text
  const std::pair<const char*, const char*> cases[] = {
      {R"({"code":"0","data":[{"algoId":"a1","state":"live","ordId":"","ordIdList":[]}]})", "resting"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"pause"}]})", "resting"},
      // The state decides: a live row naming orders is still armed, and its ids are not read.
      {R"({"code":"0","data":[{"algoId":"a1","state":"live","ordId":"a1","ordIdList":[]}]})", "resting"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"live","ordId":"","ordIdList":["c9"]}]})", "resting"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"pause","ordId":"c9","ordIdList":["c9"]}]})", "resting"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"effective","ordId":"c2","ordIdList":["c1","c2"]}]})",
       "triggered c1 c2"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"effective","ordId":"c3"}]})", "triggered c3"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"partially_effective","ordIdList":["c4",""]}]})", "resting c4"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"canceled","ordIdList":[]}]})", "gone"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"order_failed"}]})", "gone"},
      {R"({"code":"51603","msg":"Order does not exist","data":[]})", "gone"},
      {R"({"code":"0","data":[]})", "gone"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"effective","ordIdList":[]}]})",
       R"(decode error: algo order a1 reported state "effective" and no order id)"},
      {R"({"code":"0","data":[{"algoId":"a1","state":"partially_failed","ordIdList":["c5"]}]})",
       R"(decode error: algo order a1 reported a state this wallet does not know: "partially_failed")"},
      {R"({"code":"0","data":[{"algoId":"a1","ordId":"c5"}]})",
       R"(decode error: algo order a1 reported a state this wallet does not know: "")"},
      {R"({"code":"0","data":[{"algoId":"a9","state":"live"}]})",
       "decode error: algo order a1 look-up answered for another order"},
      {R"({"code":"50001","msg":"busy","data":[]})", "http 200: code 50001: busy"},
      {R"(null)", "decode error: reply carried no code"},
  };
  for (const auto& [reply, want] : cases) {
    // The id asked for is passed along, so that a row for another order (a9) is refused and not
    // taken as the state of a1.
    auto r = algo_leg_state(J(reply), "a1");
    std::string got;
    if (!r) {
      got = r.error().display();
    } else if (r->phase == LegState::Phase::Triggered) {
      got = "triggered";
      for (const auto& o : r->orders) got += " " + o;
    } else {
      got = r->phase == LegState::Phase::Resting ? "resting" : "gone";
      // Ids are printed for resting and gone legs too, which makes an id reported in the wrong
      // phase fail the comparison. A partially effective leg is the case where resting comes with
      // ids.
      for (const auto& o : r->orders) got += " " + o;
    }
    EXPECT_EQ(got, want) << reply;
  }
}

TEST(OkxReplies, ErrorEnvelopeAtAnyStatus) {
  // (status, body) -> the error's display
  const std::tuple<std::uint16_t, const char*, const char*> cases[] = {
      {400, R"({"code":"51001","msg":"Instrument ID doesn't exist.","data":[]})",
       "http 400: code 51001: Instrument ID doesn't exist."},
      {429, R"({"code":"50011","msg":"Too Many Requests"})", "http 429: code 50011: Too Many Requests"},
      {503, R"({"code":"50001"})", "http 503: code 50001: "},
      // Without a code of its own the body stays as it came.
      {500, "<html>Internal Server Error</html>", "http 500: <html>Internal Server Error</html>"},
      {400, R"({"msg":"no code"})", R"(http 400: {"msg":"no code"})"},
      {400, R"({"code":50001})", R"(http 400: {"code":50001})"},
      {502, R"({"code":"0","data":[]})", R"(http 502: {"code":"0","data":[]})"},
  };
  for (const auto& [status, body, want] : cases)
    EXPECT_EQ(read_error_envelope(LiveError::http(status, body)).display(), want) << body;
  // A 200 error has already been through the envelope check and a network error has no body, so
  // both pass through unchanged.
  EXPECT_EQ(read_error_envelope(LiveError::http(200, "code 1: x")).display(), "http 200: code 1: x");
  EXPECT_EQ(read_error_envelope(LiveError::network("reset")).display(), "network error: reset");
}

TEST(OkxReplies, PlacementOutcomeUnknown) {
  const auto w = std::make_unique<OkxWallet>("http://127.0.0.1:9", "k", "s", "p");
  // The refusal of a placement, as order_result_id reads it, and whether it leaves the order's fate open.
  const std::pair<const char*, bool> replies[] = {
      {R"({"code":"50001","msg":"Service temporarily unavailable","data":[]})", true},
      {R"({"code":"50004","msg":"Endpoint request timeout","data":[]})", true},
      {R"({"code":"50026","msg":"System error","data":[]})", true},
      {R"({"code":"1","msg":"All operations failed","data":[{"sCode":"50001","sMsg":"busy"}]})", true},
      {R"({"code":"0","data":[{"sCode":"50001","sMsg":"busy"}]})", true},
      {R"({"code":"1","msg":"All operations failed","data":[{"sCode":"51008","sMsg":"no funds"}]})", false},
      {R"({"code":"50011","msg":"Too Many Requests","data":[]})", false},
      {R"({"code":"51001","msg":"50001","data":[]})", false},
      {R"({"code":"500011","msg":"","data":[]})", false},
  };
  for (const auto& [reply, unclear] : replies) {
    auto r = order_result_id(J(reply), "ordId");
    ASSERT_FALSE(r) << reply;
    // Both are checked so that the wallet's answer cannot drift from the function that reads the
    // codes.
    EXPECT_EQ(outcome_unknown(r.error()), unclear) << reply;
    EXPECT_EQ(w->placement_unclear(r.error()), unclear) << reply;
  }
  // When the envelope fails and a row gives its own sCode, both appear in the text. Without the
  // row's part, a 50001 under "All operations failed" would look like a definite refusal.
  EXPECT_EQ(order_result_id(J(R"({"code":"1","msg":"All operations failed","data":[{"sCode":"51008"}]})"), "ordId")
                .error()
                .display(),
            "http 200: code 1: All operations failed; sCode 51008: order rejected");
  // At any status: the envelope of a failure status is read by its code.
  EXPECT_TRUE(w->placement_unclear(read_error_envelope(LiveError::http(400, R"({"code":"50001","msg":""})"))));
  // The 429 stays definite after rewriting: neither the status nor code 50011 leaves the order's
  // fate open.
  EXPECT_FALSE(w->placement_unclear(read_error_envelope(LiveError::http(429, R"({"code":"50011","msg":""})"))));
  // This body has no code to read, so the 503 status alone makes the outcome unclear.
  EXPECT_TRUE(w->placement_unclear(LiveError::http(503, "<html>busy</html>")));
  EXPECT_TRUE(w->placement_unclear(LiveError::network("reset")));
  EXPECT_FALSE(w->placement_unclear(LiveError::network_local("header")));
  // 51603 at any status: the venue does not hold the order.
  EXPECT_TRUE(names_code(read_error_envelope(LiveError::http(400, R"({"code":"51603","msg":"x"})")), "51603"));
  // The same words in a decode error are not the venue's answer. Taking them for one would let an
  // unreadable reply pass as proof that the order does not exist.
  EXPECT_FALSE(names_code(LiveError::decode("code 51603: x"), "51603"));
}

TEST(OkxSigning, TimestampAndHmac) {
  using namespace std::chrono;
  // The last three digits, 123, are the milliseconds and have to survive into the text.
  const auto t = system_clock::time_point(milliseconds(1'700'000'000'123));
  const std::string ts = iso_timestamp(t);
  EXPECT_EQ(ts, "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(ts.size(), 24u);
  // Milliseconds are padded to three digits, so 5 gives ".005" and the text keeps its width of 24.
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
  // build_signed reads the clock itself, so the expected signature has to be computed from the
  // timestamp it put into the headers.
  const std::string& ts = get.headers[2].second;
  // The signed text is timestamp, method, path with its query, then body. Leaving out the query
  // would sign a different request from the one in the URL.
  EXPECT_EQ(get.headers[1].second, hmac_sha256_base64("secret", ts + "GET/api/v5/account/positions?instType=SWAP"));
  EXPECT_EQ(get.headers[4], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  w.simulated = true;
  // The simulated header is appended after the other five, so the positions used for signature and
  // timestamp hold in both modes.
  auto post = w.build_signed("POST", "/api/v5/trade/order", {}, Json{{"sz", "1"}, {"instId", "A"}}, err);
  // Keys come out in alphabetical order, not in the order given above. The signature below is
  // checked against this exact text, so the body must not be serialised again after signing.
  EXPECT_EQ(post.body, R"({"instId":"A","sz":"1"})");
  ASSERT_EQ(post.headers.size(), 6u);
  EXPECT_EQ(post.headers[5], (std::pair<std::string, std::string>{"x-simulated-trading", "1"}));
  EXPECT_EQ(post.headers[1].second,
            hmac_sha256_base64("secret", post.headers[2].second + "POST/api/v5/trade/order" + post.body));
  // ruling: a credential with a control byte fails here, before anything is sent
  OkxWallet bad("http://h.invalid", "key\r\nX: y", "secret", "pass");
  // A line break inside the key would begin a header of its own. signed_request reports this as an
  // error value, and the request count of 0 confirms that the transport was not used.
  auto r = bad.signed_request("GET", "/x", {}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "network error: an API credential holds a control byte");
  EXPECT_EQ(bad.core.transport.requests(), 0u);
}

}  // namespace
}  // namespace kavora::live::okx
