/*
 * Pins down the keys of market data: the hash of their texts, Symbol with its order and shared
 * text, Selector matching, and the maps that go to and from JSON. The hash tests compare fixed
 * values with words fed to FxHasher by hand, and the same value returns as a symbol's cached hash.
 * Symbols with equal text share one string while any of them is held, which is checked by address
 * and from several threads. The map tests write to JSON in key order, read it back and compare
 * exact error messages.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "market/selector.hpp"
#include "market/symbol.hpp"
#include "market/symbol_map.hpp"

using kavora::Json;
using kavora::hash::FxHasher;
using kavora::market::Selector;
using kavora::market::StreamId;
using kavora::market::Symbol;
using kavora::market::SymbolFxHash;

namespace {

// Feeds whole words to the hasher one by one, so a test can spell out how a byte string should be
// split and compare the two results.
std::uint64_t fx_steps(std::initializer_list<std::uint64_t> words) {
  FxHasher h;
  for (auto w : words) h.write_u64(w);
  return h.finish();
}

TEST(FxHasher, ByteStringsAreFedAsWordsThenTail) {
  // "abc": one 16-bit step, then one byte.
  EXPECT_EQ(kavora::hash::fx_bytes("abc"), 0xc360d75917ea8923ULL);
  // The first two bytes, 0x61 and 0x62, are read little-endian as 0x6261, and the third follows
  // alone as 0x63.
  EXPECT_EQ(kavora::hash::fx_bytes("abc"), fx_steps({0x6261, 0x63}));
  EXPECT_EQ(kavora::hash::fx_bytes(""), 0u);
  // Tails of every length: 8-byte words little-endian, then 4 + 2 + 1.
  EXPECT_EQ(kavora::hash::fx_bytes("a"), fx_steps({0x61}));
  EXPECT_EQ(kavora::hash::fx_bytes("abcd"), fx_steps({0x64636261}));
  EXPECT_EQ(kavora::hash::fx_bytes("abcdefg"), fx_steps({0x64636261, 0x6665, 0x67}));
  EXPECT_EQ(kavora::hash::fx_bytes("abcdefgh"), fx_steps({0x6867666564636261}));
  // Eleven bytes leave three after the first word, so the 4-byte step is skipped and only the
  // 2-byte and 1-byte steps follow. The next case, with 15 bytes, takes them all.
  EXPECT_EQ(kavora::hash::fx_bytes("abcdefghijk"), fx_steps({0x6867666564636261, 0x6a69, 0x6b}));
  EXPECT_EQ(kavora::hash::fx_bytes("abcdefghijklmno"), fx_steps({0x6867666564636261, 0x6c6b6a69, 0x6e6d, 0x6f}));
  // High bytes are taken unsigned.
  EXPECT_EQ(kavora::hash::fx_bytes("\xff"), fx_steps({0xff}));
  // One step by hand: (rotl(0, 5) ^ w) * K.
  EXPECT_EQ(fx_steps({1}), 0x517cc1b727220a95ULL);
}

TEST(Symbol, HashEqualityOrder) {
  const Symbol abc("abc");
  EXPECT_EQ(abc.cached_hash(), 0xc360d75917ea8923ULL);
  EXPECT_EQ(Symbol::hash_of("abc"), 0xc360d75917ea8923ULL);
  // A symbol has two hashes. cached_hash equals fx_bytes of the text, while map_hash is a
  // different value for the same text, and SymbolFxHash returns the latter.
  EXPECT_EQ(abc.map_hash(), 0x32061e1b06958893ULL);
  EXPECT_EQ(SymbolFxHash{}(abc), 0x32061e1b06958893ULL);
  EXPECT_EQ(Symbol("").cached_hash(), 0u);
  EXPECT_EQ(Symbol().cached_hash(), 0u);
  EXPECT_EQ(Symbol(), Symbol(""));

  // Every way of making a symbol gives the same symbol.
  std::string owned = "BTCUSDT";
  EXPECT_EQ(kavora::market::symbol(owned), Symbol("BTCUSDT"));
  EXPECT_EQ(Symbol(std::string(owned)), Symbol(std::string_view(owned)));
  EXPECT_EQ(Symbol(std::string(owned)).cached_hash(), Symbol::hash_of(owned));

  EXPECT_NE(Symbol("BTC"), Symbol("btc"));
  // A text that is a prefix of another sorts before it.
  EXPECT_LT(Symbol("BTC"), Symbol("BTCUSDT"));
  EXPECT_LT(Symbol("BTCUSDT"), Symbol("ETH"));
  EXPECT_LT(Symbol("Z"), Symbol("a"));
  EXPECT_LT(Symbol(""), Symbol("A"));
  // z is 0x7a and the other text starts with 0xc3, which as a signed char would be -61 and sort
  // first.
  EXPECT_LT(Symbol("z"), Symbol("\xc3\xa9"));  // bytes compare unsigned
  EXPECT_EQ(Symbol("ETH") <=> Symbol("ETH"), std::strong_ordering::equal);

  // A copy shares the text.
  Symbol copy = abc;
  EXPECT_EQ(&copy.text(), &abc.text());
  EXPECT_EQ(copy, abc);

  // Maps of either hashing find by text.
  std::unordered_map<Symbol, int, SymbolFxHash> fx{{Symbol("BTC"), 1}, {Symbol("ETH"), 2}};
  std::unordered_map<Symbol, int> seeded{{Symbol("BTC"), 1}, {Symbol("ETH"), 2}};
  // The key is put together at run time, so the lookup cannot depend on being given the same
  // string object as the one stored.
  EXPECT_EQ(fx.at(Symbol(std::string("ET") + "H")), 2);
  EXPECT_EQ(seeded.at(Symbol(std::string("BT") + "C")), 1);
  EXPECT_EQ(fx.count(Symbol("btc")), 0u);
}

TEST(Symbol, EqualTextsShareOneTextWhileHeld) {
  // However made, equal live symbols hold one text; order stays by text.
  const Symbol a("XSHARED");
  std::string owned = "XSHARED";
  // The elements of a braced list are evaluated left to right, so the view of owned is read before
  // the second element moves from it.
  const Symbol made[] = {Symbol(std::string_view(owned)), Symbol(std::move(owned)), Symbol("XSHAR" + std::string("ED")),
                         kavora::market::symbol("XSHARED")};
  for (const Symbol& m : made) {
    EXPECT_EQ(&m.text(), &a.text());
    EXPECT_EQ(m <=> a, std::strong_ordering::equal);
  }
  EXPECT_EQ(&Symbol().text(), &Symbol("").text());
  // The temporary lives until the end of the statement, so two live texts are compared, not a
  // reused address.
  EXPECT_NE(&Symbol("XSHAREE").text(), &a.text());
  EXPECT_LT(a, Symbol("XSHAREE"));

  // A text no symbol holds any more is made again, and kept while held.
  std::optional<Symbol> gone(std::in_place, "XGONE");
  // Drops the only holder of this text, so the next symbol has to make it anew.
  gone.reset();
  const Symbol again("XGONE");
  EXPECT_EQ(again.text(), "XGONE");
  EXPECT_EQ(&Symbol("XGONE").text(), &again.text());

  // Threads making and dropping the same few names all agree on one text
  // per name at any moment.
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&mismatches, t] {
      for (int i = 0; i < 2000; ++i) {
        // Seven names, with each thread one step ahead of the last: at i = 0 the threads use XT0
        // to XT3. The same name is thus often made and dropped by several threads at once.
        const std::string name = "XT" + std::to_string((i + t) % 7);
        const Symbol x(name);
        const Symbol y(name);
        // x still holds the name while y is made, so both must have one text, even if other
        // threads drop theirs in between. The content is checked too.
        if (&x.text() != &y.text() || x.text() != name) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(Symbol, TextForms) {
  const Symbol s("BTCUSDT");
  EXPECT_EQ(s.debug(), "\"BTCUSDT\"");
  EXPECT_EQ(Symbol("a\"b").debug(), "\"a\\\"b\"");
  EXPECT_EQ(fmt::format("{}", s), "BTCUSDT");
  // Width counts the whole field: seven letters in nine places leave two spaces, and ETH below
  // gets three on each side.
  EXPECT_EQ(fmt::format("[{:>9}]", s), "[  BTCUSDT]");
  EXPECT_EQ(fmt::format("[{:<9}]", s), "[BTCUSDT  ]");
  EXPECT_EQ(fmt::format("[{:^9}]", Symbol("ETH")), "[   ETH   ]");
}

TEST(Selector, MatchingAndDebug) {
  const Symbol btc("BTC");
  const StreamId h1("1h");
  const Selector both{btc, h1}, sym = Selector::by_symbol(btc), str = Selector::by_stream(h1), any{};
  EXPECT_EQ(both.debug(), "Selector { symbol: Some(\"BTC\"), stream: Some(StreamId(\"1h\")) }");
  EXPECT_EQ(any.debug(), "Selector { symbol: None, stream: None }");
  EXPECT_EQ(sym.debug(), "Selector { symbol: Some(\"BTC\"), stream: None }");
  // A side the selector leaves unset accepts whatever is there, even a missing key; a side it sets
  // needs a key that is present and equal. So BTC without a stream matches by symbol, but not by
  // stream nor by both.
  struct Case {
    std::optional<Symbol> key_sym;
    std::optional<StreamId> key_str;
    bool both, sym, str, any;
  } cases[] = {
      {btc, h1, true, true, true, true},
      {btc, StreamId("4h"), false, true, false, true},
      {btc, std::nullopt, false, true, false, true},
      {std::nullopt, h1, false, false, true, true},
      {std::nullopt, std::nullopt, false, false, false, true},
      {Symbol("ETH"), h1, false, false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(both.matches(c.key_sym, c.key_str), c.both);
    EXPECT_EQ(sym.matches(c.key_sym, c.key_str), c.sym);
    EXPECT_EQ(str.matches(c.key_sym, c.key_str), c.str);
    EXPECT_EQ(any.matches(c.key_sym, c.key_str), c.any);
  }
}

TEST(SymbolMap, FloatMapJson) {
  // The source map has no order of its own, so the sorted keys in the text below come from the
  // conversion. NaN has no JSON number and is written as null.
  std::unordered_map<Symbol, double, SymbolFxHash> m{{Symbol("ETH"), 2.0},
                                                     {Symbol("BTC"), std::nan("")},
                                                     {Symbol("ADA"), 0.1}};
  const Json j = kavora::market::float_map_to_json(m);
  EXPECT_EQ(kavora::json::compact(j), R"({"ADA":0.1,"BTC":null,"ETH":2.0})");
  auto it = j.begin();
  EXPECT_EQ(it.key(), "ADA");

  // A written map always reads back; a null float is NaN.
  auto back = kavora::market::float_map_from_json(j);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_TRUE(std::isnan(back->at(Symbol("BTC"))));
  EXPECT_EQ(back->at(Symbol("ETH")), 2.0);
  // Read back without naming a map type, the entries are in symbol order, so ADA comes first.
  EXPECT_EQ(back->begin()->first, Symbol("ADA"));

  // An integer is accepted as a float, and spaces around a key are kept as part of it.
  auto empty_key = kavora::market::float_map_from_json(*kavora::json::parse(R"({"": 1.0, " x ": 3})"));
  ASSERT_TRUE(empty_key.ok());
  EXPECT_EQ(empty_key->at(Symbol("")), 1.0);
  EXPECT_EQ(empty_key->at(Symbol(" x ")), 3.0);

  // The caller may name the map type to fill, here one that uses the Fx hash.
  auto into_fx = kavora::market::float_map_from_json<std::unordered_map<Symbol, double, SymbolFxHash>>(j);
  ASSERT_TRUE(into_fx.ok());
  EXPECT_EQ(into_fx->at(Symbol("ADA")), 0.1);
}

TEST(SymbolMap, ReadingErrors) {
  // A text that is not an object fails as a whole with "expected a map"; a wrong value inside one
  // fails with "expected f64". Numbers in quotes are not converted, so "2" is refused even after a
  // valid entry.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[1.0]", "invalid type: sequence, expected a map"},
      {"null", "invalid type: null, expected a map"},
      {"2.5", "invalid type: floating point `2.5`, expected a map"},
      {"\"BTC\"", "invalid type: string \"BTC\", expected a map"},
      {R"({"BTC": 1.0, "ETH": "2"})", "invalid type: string \"2\", expected f64"},
      {R"({"BTC": true})", "invalid type: boolean `true`, expected f64"},
      {R"({"BTC": [1.0]})", "invalid type: sequence, expected f64"},
  };
  for (const auto& c : cases) {
    auto r = kavora::market::float_map_from_json(*kavora::json::parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(SymbolMap, CandleAndJsonMaps) {
  // The five numbers are open, high, low, close and volume. In the text below the fields come out
  // in alphabetical order instead.
  std::map<Symbol, kavora::market::Candle> candles{{Symbol("ETH"), {1, 2, 0.5, 1.5, 10}},
                                                   {Symbol("BTC"), {3, 4, 2, 3.5, std::nan("")}}};
  const Json j = kavora::market::candle_map_to_json(candles);
  EXPECT_EQ(kavora::json::compact(j), R"({"BTC":{"close":3.5,"high":4.0,"low":2.0,"open":3.0,"volume":null},)"
                                      R"("ETH":{"close":1.5,"high":2.0,"low":0.5,"open":1.0,"volume":10.0}})");
  auto back = kavora::market::candle_map_from_json(j);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->at(Symbol("ETH")), candles.at(Symbol("ETH")));
  // NaN is not equal to itself, so this candle cannot be compared whole as the one for ETH is.
  EXPECT_TRUE(std::isnan(back->at(Symbol("BTC")).volume));
  // A candle given as an array must have all five numbers; with four the message names both
  // lengths.
  auto bad = kavora::market::candle_map_from_json(*kavora::json::parse(R"({"BTC": [1, 2, 3, 4]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid length 4, expected struct Candle with 5 elements");

  auto any = kavora::market::json_map_from_json(*kavora::json::parse(R"({"b": [1, null], "a": null})"));
  ASSERT_TRUE(any.ok());
  // A null is kept as a value under its key, not dropped, and so it appears again when the map is
  // written.
  EXPECT_TRUE(any->at(Symbol("a")).is_null());
  EXPECT_EQ(kavora::json::compact(kavora::market::json_map_to_json(*any)), R"({"a":null,"b":[1,null]})");
}

}  // namespace
