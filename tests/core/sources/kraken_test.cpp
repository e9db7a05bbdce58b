/*
 * Runs the Kraken source against scripted replies and compares the request, the decoded atoms and
 * the error texts with literal values. The helpers build OHLC replies whose rows differ in time
 * and close, a fixture hands them to the source through its transport, and the tests read back
 * times, closes or the error. A call to `atoms` passes through several stages that are tested in
 * turn: interval and request, row decoding, then the cut by range and `last`, sorting and removal
 * of repeated times. Replies must be queued before the call that uses them.
 */
#include "sources/kraken.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scripted_fixture.hpp"

namespace kavora::sources {
namespace {

// The fields are time, open, high, low, close, vwap, volume and number of trades. Time and trades
// are JSON numbers and the rest are texts, so one row covers both forms the decoder takes.
std::string kraken_row(std::int64_t secs, double close = 1.5) {
  return fmt::format(R"([{},"1.0","2.0","0.5","{}","1.2","10.0",7])", secs, close);
}

// The closes run 1, 2, 3 in the order given, so a test can tell which of two rows with equal times
// was kept. `last` is pasted in as raw JSON: a text value must bring its own quotes.
std::string kraken_reply(const std::vector<std::int64_t>& secs, const char* last = nullptr) {
  std::string rows;
  for (std::size_t i = 0; i < secs.size(); ++i) rows += (i ? "," : "") + kraken_row(secs[i], 1.0 + i);
  std::string out = R"({"error":[],"result":{"XXBTZUSD":[)" + rows + "]";
  if (last) out += std::string(R"(,"last":)") + last;
  return out + "}}";
}

struct KrakenFixture : scripted::ScriptedFixture<Kraken> {
  KrakenFixture() : ScriptedFixture("XBTUSD") {}
};

// Gives seconds again, to compare with the times put into the reply. Each atom must have a time,
// as it is dereferenced unchecked.
std::vector<std::int64_t> kraken_times(const std::vector<Atom>& atoms) {
  std::vector<std::int64_t> out;
  for (const Atom& a : atoms) out.push_back(a.time->ms / 1000);
  return out;
}

TEST(KrakenTest, IntervalsAndRequest) {
  // Support goes by the form of the interval and not only its length: seven days are refused,
  // while one week is accepted below.
  for (Interval iv : {Interval::minute(2), Interval::hour(2), Interval::day(7), Interval::week(2), Interval::month(1),
                      Interval::minute(0)}) {
    KrakenFixture f;
    auto r = f.atoms(iv, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "unsupported interval: " + iv.debug());
    EXPECT_TRUE(f.t->events().empty());
  }
  struct Case {
    Interval iv;
    std::int64_t since;
    const char* query;
  };
  // The interval is sent in minutes, so 15 days become 15 * 1440 = 21600. `since` is floored to
  // seconds: -1001 ms gives -2, and 5 ms gives 0.
  const Case cases[] = {
      {Interval::day(15), 0, "pair=XBTUSD&interval=21600&since=0"},
      {Interval::minute(1), 1'699'999'999'999, "pair=XBTUSD&interval=1&since=1699999999"},
      {Interval::hour(4), -1, "pair=XBTUSD&interval=240&since=-1"},
      {Interval::week(1), -1001, "pair=XBTUSD&interval=10080&since=-2"},
      {Interval::hour(1), 5, "pair=XBTUSD&interval=60&since=0"},
  };
  for (const Case& c : cases) {
    KrakenFixture f;
    f.c.base_url = "http://fake.invalid//";
    // A series without rows is a valid answer, so the call succeeds and the request can be
    // inspected.
    f.t->reply(200, kraken_reply({}));
    ASSERT_TRUE(f.atoms(c.iv, c.since, std::nullopt));
    ASSERT_EQ(f.t->requests().size(), 1u);
    EXPECT_EQ(f.t->requests()[0].url, std::string("http://fake.invalid/0/public/OHLC?") + c.query);
    // Unlike the CoinGecko requests, these carry no header at all, not even a user agent.
    EXPECT_TRUE(f.t->requests()[0].headers.empty());
  }
}

TEST(KrakenTest, RangeLastAndOrder) {
  const std::int64_t S = 1'700'000'000;
  struct Case {
    const char* name;
    std::string body;
    std::int64_t since;
    std::optional<std::int64_t> until;
    std::vector<std::int64_t> secs;  // the seconds of the atoms returned
  };
  // The range is applied to the rows again after the reply, with since included and until
  // excluded. The request rounds since down to a second, so a bar at 1'699'999'999'000 ms may come
  // back for a since of 1'699'999'999'999 and has to be dropped here. A bar exactly at `last`
  // stays and later ones go. `last` itself is never taken for a series, and among several series
  // the smallest key wins, so AA is used although ZZ comes first in the reply.
  const Case cases[] = {
      {"since in ms drops the bar of that second",
       kraken_reply({1'699'999'999, S}),
       1'699'999'999'999,
       std::nullopt,
       {S}},
      {"since kept, until dropped", kraken_reply({S, S + 60, S + 120}), S * 1000, (S + 120) * 1000, {S, S + 60}},
      {"no until: nothing late dropped", kraken_reply({S, INT64_MAX / 1000}), 0, std::nullopt, {S, INT64_MAX / 1000}},
      {"after last dropped", kraken_reply({S, S + 60}, "1700000000"), 0, std::nullopt, {S}},
      // `last` as an integer or as a decimal integer text (a general client's record): the forming bar is out.
      {"text last honoured", kraken_reply({S, S + 60}, "\"1700000000\""), 0, std::nullopt, {S}},
      {"out of order, each time once", kraken_reply({S + 60, S, S + 60}), 0, std::nullopt, {S, S + 60}},
      {"empty series", kraken_reply({}), 0, std::nullopt, {}},
      {"series first in byte order",
       R"({"error":[],"result":{"last":1800000000,"ZZ":[],"AA":[)" + kraken_row(S) + "]}}",
       0,
       std::nullopt,
       {S}},
      {"a bad row of another series is not read",
       R"({"error":[],"result":{"ZZ":[["x"]],"AA":[)" + kraken_row(S) + "]}}",
       0,
       std::nullopt,
       {S}},
      {"array form", R"([[],{"XXBTZUSD":[)" + kraken_row(S) + "]}]", 0, std::nullopt, {S}},
  };
  for (const Case& c : cases) {
    KrakenFixture f;
    f.t->reply(200, c.body);
    auto r = f.atoms(Interval::minute(1), c.since, c.until);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(kraken_times(*r), c.secs) << c.name;
  }
  // Of equal times the first in series order stays (close 1, not 3).
  KrakenFixture g;
  // The closes are 1, 2 and 3 in reply order. After sorting, index 1 holds S + 60 and must have
  // the close of the earlier of its two rows.
  g.t->reply(200, kraken_reply({S + 60, S, S + 60}));
  auto r = g.atoms(Interval::minute(1), 0, std::nullopt);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(1).candle->close, 1.0);
  // `last` 1706796000 and "1706796000" give the same frame, the forming bar left out.
  const std::int64_t L = 1'706'796'000;
  std::vector<std::vector<Atom>> frames;
  for (const char* last : {"1706796000", "\"1706796000\""}) {
    KrakenFixture k;
    // L + 60 lies after `last` and is dropped, while the bar at L itself is kept.
    k.t->reply(200, kraken_reply({L - 60, L, L + 60}, last));
    auto got = k.atoms(Interval::minute(1), 0, std::nullopt);
    ASSERT_TRUE(got) << last << ": " << got.error().display();
    EXPECT_EQ(kraken_times(*got), (std::vector<std::int64_t>{L - 60, L})) << last;
    frames.push_back(std::move(*got));
  }
  // Closes and overlays are compared as well, so the form of `last` may not affect anything but
  // the cut.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(frames[0][i].candle->close, frames[1][i].candle->close);
    EXPECT_EQ(frames[0][i].overlays->values(), frames[1][i].overlays->values());
  }
  // Seconds x 1000 saturate; the open end is i64 max, itself excluded.
  KrakenFixture h;
  // The time INT64_MAX / 10 overflows when multiplied by 1000 and becomes the largest value, which
  // the open end excludes. Its negative becomes INT64_MIN, equal to since, and passes because the
  // start is included.
  h.t->reply(200, kraken_reply({INT64_MAX / 10, -(INT64_MAX / 10)}));
  auto r2 = h.atoms(Interval::minute(1), INT64_MIN, std::nullopt);
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->size(), 1u);
  EXPECT_EQ(r2->at(0).time->ms, INT64_MIN);
  // Decoded alone, the late row is accepted with its time at the limit, so it is the range that
  // drops it above and not the decoder.
  EXPECT_EQ(kraken::decode_row(Json::parse(kraken_row(INT64_MAX / 10)), kraken_schema())->time->ms, INT64_MAX);
}

TEST(KrakenTest, RowDecoding) {
  const SchemaPtr& s = kraken_schema();
  EXPECT_EQ(s->keys(), (std::vector<std::string>{"vwap", "n_trades"}));
  auto row = [&](const char* text) { return kraken::decode_row(Json::parse(text), s); };
  auto ov = [](const Atom& a, std::size_t i) { return *a.overlays->values()[i]->real(); };
  // Time may be text and a price may be a number. Seven fields are enough: the missing eighth
  // makes n_trades NaN.
  auto seven = row(R"(["1700000000",42,"2","0.5","1.5","1.25","10"])");
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->time->ms, 1'700'000'000'000);
  EXPECT_EQ(*seven->candle, (market::Candle{42, 2, 0.5, 1.5, 10}));
  EXPECT_EQ(ov(*seven, 0), 1.25);
  EXPECT_TRUE(std::isnan(ov(*seven, 1)));
  // A trade count that cannot be read becomes NaN and does not fail the row, unlike the seven
  // fields before it.
  auto x = row(R"([1,"1","2","0.5","1.5","1.25","10","x"])");
  ASSERT_TRUE(x);
  EXPECT_TRUE(std::isnan(ov(*x, 1)));
  // Fields after the eighth are ignored.
  EXPECT_EQ(ov(*row(R"([1,"1","2","0.5","1.5","1.25","10",12,"more"])"), 1), 12);

  struct Bad {
    const char* row;
    const char* text;
  };
  // The field count is checked against seven, and each message names the field at fault and shows
  // its value. The vwap is as strict as the prices although it ends up in an overlay. Time must be
  // an integer, so even a half second is refused.
  const Bad bad[] = {
      {R"([1,"1","2","0.5","1.5","10"])", "decode: candle row has 6 fields, expected at least 7"},
      {R"("row")", "decode: candle is not a JSON array"},
      {R"([1700000000.5,"1","2","0.5","1.5","1","10"])", "decode: candle `time` is not an integer"},
      {R"([true,"1","2","0.5","1.5","1","10"])", "decode: candle `time` has unexpected JSON type: true"},
      {R"(["17x","1","2","0.5","1.5","1","10"])", "decode: candle `time` = \"17x\": invalid digit found in string"},
      {R"(["99999999999999999999","1","2","0.5","1.5","1","10"])",
       "decode: candle `time` = \"99999999999999999999\": number too large to fit in target type"},
      {R"([1,"abc","2","0.5","1.5","1","10"])", "decode: candle `open` = \"abc\": invalid float literal"},
      {R"([1,"1","2","0.5","1.5",{},"10"])", "decode: candle `vwap` has unexpected JSON type: {}"},
      {R"([1,"1","2","0.5","1.5","1",""])", "decode: candle `volume` = \"\": cannot parse float from empty string"},
  };
  for (const auto& b : bad) {
    auto r = row(b.row);
    ASSERT_FALSE(r) << b.row;
    EXPECT_EQ(r.error().display(), b.text);
  }
}

TEST(KrakenTest, Failures) {
  // A usable result, placed beside error entries to show that the errors decide the outcome even
  // when candles are there. The closing brace of the reply is left to the cases.
  const std::string good = R"("result":{"XXBTZUSD":[)" + kraken_row(1'700'000'000) + "]}";
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    net::Headers headers;
    std::string text;
  };
  // Errors in the body come first and are joined with commas, but one rate limit entry anywhere in
  // the list turns the whole answer into a rate limit. The number after `EService:Throttled` is
  // not used as a delay, so the wait is 0. Body errors are reported as http 200 even when the
  // status was 201. A malformed `last` fails the call although the rows beside it are good.
  const Case cases[] = {
      {"two other errors", 200, R"({"error":["a","b"],)" + good + "}", {}, "http 200: Kraken error a, b"},
      {"unknown pair",
       200,
       R"({"error":["EQuery:Unknown asset pair"]})",
       {},
       "unknown symbol: EQuery:Unknown asset pair"},
      {"rate limit second",
       200,
       R"({"error":["a","EAPI:Rate limit exceeded"],)" + good + "}",
       {},
       "rate limited (retry after 0ms)"},
      {"throttled", 200, R"({"error":["EService:Throttled: 1700000000"]})", {}, "rate limited (retry after 0ms)"},
      {"error on a 201", 201, R"({"error":["x"]})", {}, "http 200: Kraken error x"},
      {"429 retry-after 7", 429, "", {{"Retry-After", "7"}}, "rate limited (retry after 7000ms)"},
      {"429 date", 429, "", {{"Retry-After", "Fri, 01 Jan 2027 00:00:00 GMT"}}, "rate limited (retry after 0ms)"},
      {"429 bare", 429, "", {}, "rate limited (retry after 0ms)"},
      {"503 busy", 503, "busy", {}, "http 503: busy"},
      {"result not an object", 200, R"({"error":[],"result":[]})", {}, "decode: OHLC `result` is not an object"},
      {"result absent", 200, R"({"error":[]})", {}, "decode: OHLC `result` is not an object"},
      {"only last", 200, R"({"error":[],"result":{"last":5}})", {}, "decode: OHLC `result` carries no candle series"},
      // Any `last` but an integer or a decimal integer text.
      {"last x", 200, kraken_reply({1}, "\"x\""), {}, "decode: OHLC `last` = \"x\": invalid digit found in string"},
      {"last fraction", 200, kraken_reply({1}, "1.5"), {}, "decode: OHLC `last` is not an integer"},
      {"last null", 200, kraken_reply({1}, "null"), {}, "decode: OHLC `last` has unexpected JSON type: null"},
      {"last beyond i64",
       200,
       kraken_reply({1}, "\"9223372036854775808\""),
       {},
       "decode: OHLC `last` = \"9223372036854775808\": number too large to fit in target type"},
      {"series not an array",
       200,
       R"({"error":[],"result":{"X":{}}})",
       {},
       "decode: OHLC candle series is not an array"},
      {"duplicate key",
       200,
       R"({"error":[],"error":[],"result":{}})",
       {},
       "decode: candle JSON: duplicate field `error`"},
      {"error not texts",
       200,
       R"({"error":[1]})",
       {},
       "decode: candle JSON: invalid type: integer `1`, expected a string"},
      {"bad row",
       200,
       R"({"error":[],"result":{"X":[[1,"1","2","0.5","1.5","1"]]}})",
       {},
       "decode: candle row has 6 fields, expected at least 7"},
  };
  for (const Case& c : cases) {
    KrakenFixture f;
    f.t->reply(c.status, c.body, c.headers);
    auto r = f.atoms(Interval::minute(1), 0, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    // The whole text is compared, not a prefix, so any change in wording shows up here.
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
  KrakenFixture g;
  // No response exists in this case, so the transport's own message is passed on under a network
  // error.
  g.t->fail("Could not resolve host");
  EXPECT_EQ(g.atoms(Interval::minute(1), 0, std::nullopt).error().display(), "network error: Could not resolve host");
}

TEST(KrakenTest, Tickers) {
  KrakenFixture f;
  // Names come from `altname`, not from the key of the pair. A status text other than online drops
  // the pair, while a missing or non-text status keeps it. Entries without an altname, or that are
  // no objects, are skipped without failing the list.
  f.t->reply(200, R"({"error":[],"result":{
      "XXBTZUSD":{"altname":"XBTUSD","status":"online"},
      "XETHZUSD":{"altname":"ETHUSD","status":"cancel_only"},
      "ADAUSD":{"altname":"ADAUSD"},
      "NOALT":{"status":"online"},
      "NUMSTATUS":{"altname":"ABC","status":1},
      "NOTOBJ":5}})");
  auto r = f.c.tickers().run();
  ASSERT_TRUE(r) << r.error().display();
  // Sorted by name and not in reply order, which would put XBTUSD first.
  EXPECT_EQ(*r, (std::vector<std::string>{"ABC", "ADAUSD", "XBTUSD"}));
  EXPECT_EQ(f.t->requests().at(0).url, "http://fake.invalid/0/public/AssetPairs");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"error":[],"result":[]})", "decode: asset pairs `result` is not an object"},
      {R"({"error":["EGeneral:Internal error"]})", "http 200: Kraken error EGeneral:Internal error"},
      {R"(nope)", "decode: asset pairs JSON: "},
  };
  for (const auto& [body, text] : cases) {
    KrakenFixture g;
    g.t->reply(200, body);
    const std::string got = g.c.tickers().run().error().display();
    // Only the start is compared, because the text after `asset pairs JSON: ` comes from the
    // parser.
    EXPECT_EQ(got.rfind(text, 0), 0u) << got;
  }
}

}  // namespace
}  // namespace kavora::sources
