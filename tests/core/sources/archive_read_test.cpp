// Archive files: the ZIP member's text (faults and bombs), the CSV reader,
// column resolution and the assembly of files into bars.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sources/archive/archive.hpp"
#include "sources/rows.hpp"
#include "zip_writer.hpp"

namespace kavora::sources::archive {
namespace {

using testing::make_zip;
using testing::zip_of;
using testing::ZipMember;

// A raw DEFLATE stream (fixed Huffman codes) of a zero byte then `matches`
// copies of 258 bytes at distance 1: 13 bits per 258 bytes of output.
std::string zero_bomb(std::uint64_t matches) {
  std::string out;
  std::uint64_t acc = 0;
  int nbits = 0;
  auto put = [&](std::uint32_t v, int n) {
    acc |= static_cast<std::uint64_t>(v) << nbits;
    nbits += n;
    while (nbits >= 8) {
      out.push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      nbits -= 8;
    }
  };
  auto huff = [&](std::uint32_t code, int n) {  // Huffman codes go most significant bit first
    std::uint32_t r = 0;
    for (int i = 0; i < n; ++i) r |= ((code >> i) & 1u) << (n - 1 - i);
    put(r, n);
  };
  out.reserve(matches * 13 / 8 + 16);
  put(1, 1);      // final block
  put(1, 2);      // fixed codes
  huff(0x30, 8);  // literal 0
  for (std::uint64_t i = 0; i < matches; ++i) {
    huff(0xC5, 8);  // length 258
    huff(0, 5);     // distance 1
  }
  huff(0, 7);  // end of block
  if (nbits > 0) put(0, 8 - nbits);
  return out;
}

std::size_t status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::strlen(key)));
  return 0;
}
// Resets the peak-RSS mark to the current RSS; false where the kernel lacks it.
bool reset_peak() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, "5", 1) == 1;
  close(fd);
  return ok;
}

TEST(UnzipTest, Table) {
  const std::string csv = "1,2,3\n4,5,6\n";
  std::string many;
  for (int i = 0; i < 2000; ++i) many += fmt::format("{},1.5,2.5\n", i);
  std::string cut = zip_of(csv);
  cut.resize(cut.size() - 10);  // into the end record
  std::string cut_cd = zip_of(csv);
  cut_cd.erase(cut_cd.size() - 22 - 20, 20);  // twenty bytes out of the central directory
  ZipMember zip64_member = ZipMember("a.csv", many).as_zip64();
  struct Row {
    const char* name;
    std::string bytes;
    std::string want;  // the text, or the error's start
    bool ok;
  } rows[] = {
      {"stored", make_zip({ZipMember("a.csv", csv, 0)}), csv, true},
      {"deflate", make_zip({ZipMember("a.csv", many, 8)}), many, true},
      {"two members, the first read", make_zip({ZipMember("a.csv", "first"), ZipMember("b.csv", "second")}), "first",
       true},
      {"empty archive", make_zip({}), "zip archive is empty", false},
      {"encrypted", make_zip({ZipMember("a.csv", csv, 0).with_flags(1)}),
       "reading zip entry: Encryption method not supported", false},
      {"method 12", make_zip({ZipMember("a.csv", csv, 12).with_raw("BZh9")}),
       "reading zip entry: Compression method not supported", false},
      {"crc mismatch", make_zip({ZipMember("a.csv", csv).with_crc(0xDEADBEEF)}),
       "decompressing zip entry: Invalid checksum", false},
      {"cut end record", cut, "not a readable zip: ", false},
      {"cut central directory", cut_cd, "not a readable zip: ", false},
      {"html page", "<html><body>Not Found</body></html>", "not a readable zip: Not a zip archive", false},
      {"empty body", "", "not a readable zip: ", false},
      {"not utf-8",
       make_zip({ZipMember("a.csv",
                           "ab\xff\xfe"
                           "cd")}),
       "decompressing zip entry: stream did not contain valid UTF-8", false},
      {"overlong utf-8", make_zip({ZipMember("a.csv", "\xc0\xaf")}),
       "decompressing zip entry: stream did not contain valid UTF-8", false},
      {"zip64 entry", make_zip({zip64_member}), many, true},
      {"garbage deflate", make_zip({ZipMember("a.csv", csv).with_raw("\xff\xff\xff\xff")}),
       "decompressing zip entry: ", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = unzip_single(r.bytes);
    ASSERT_EQ(got.has_value(), r.ok) << (got ? std::string("ok") : got.error());
    if (r.ok) {
      EXPECT_EQ(*got, r.want);
    } else {
      EXPECT_EQ(got.error().substr(0, r.want.size()), r.want) << got.error();
    }
  }
}

TEST(UnzipTest, BombsAreRefusedWithoutGrowingMemory) {
  // Declares 10 GiB: refused before anything is inflated.
  ZipMember honest = ZipMember("big.csv", "").with_raw(zero_bomb(1000)).with_size(std::uint64_t{10} << 30).as_zip64();
  const std::string honest_zip = make_zip({honest});
  // Declares 1 KiB, inflates to 1 GiB: stops at 1 KiB.
  ZipMember liar = ZipMember("small.csv", "").with_raw(zero_bomb((std::uint64_t{1} << 30) / 258)).with_size(1024);
  const std::string liar_zip = make_zip({liar});
  const bool can_measure = reset_peak();
  const std::size_t before = status_kib("VmRSS:");
  auto a = unzip_single(honest_zip);
  auto b = unzip_single(liar_zip);
  const std::size_t peak = status_kib("VmHWM:");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), fmt::format("zip entry larger than {} bytes", kDefaultMaxInflated));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "decompressing zip entry: the data inflates past its declared size of 1024 bytes");
  if (can_measure) {
    const std::size_t growth_kib = peak > before ? peak - before : 0;
    std::printf("bomb body %zu KiB; peak RSS growth %zu KiB\n", liar_zip.size() / 1024, growth_kib);
    EXPECT_LT(growth_kib, 8u * 1024);
  }
  // A cap of the caller's own.
  auto c = unzip_single(zip_of(std::string(5000, 'a')), 4096);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "zip entry larger than 4096 bytes");
}

// ---- CSV and columns

std::vector<std::vector<std::string>> read_all(std::string_view text, std::optional<std::string>* err = nullptr) {
  CsvReader r(text);
  std::vector<std::string_view> f;
  std::vector<std::vector<std::string>> out;
  while (r.next(f)) out.emplace_back(f.begin(), f.end());
  if (err) *err = r.error();
  return out;
}

TEST(CsvTest, Records) {
  using V = std::vector<std::vector<std::string>>;
  struct Row {
    const char* name;
    std::string text;
    V want;
    bool ragged = false;
  } rows[] = {
      {"LF", "a,b\n1,2\n", V{{"a", "b"}, {"1", "2"}}},
      {"CRLF", "a,b\r\n1,2\r\n", V{{"a", "b"}, {"1", "2"}}},
      {"CR", "a,b\r1,2\r", V{{"a", "b"}, {"1", "2"}}},
      {"no final end", "a,b\n1,2", V{{"a", "b"}, {"1", "2"}}},
      {"blank lines skipped", "a,b\n\n\r\n1,2\n", V{{"a", "b"}, {"1", "2"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",x\n", V{{"say \"hi\"", "x"}}},
      {"quoted comma and LF", "\"a,b\nc\",d\n", V{{"a,b\nc", "d"}}},
      {"nothing trimmed", " a , b \n", V{{" a ", " b "}}},
      {"empty fields", ",,\n1,,\n", V{{"", "", ""}, {"1", "", ""}}},
      {"ragged record", "a,b,c\n1,2,3\n4,5\n", V{{"a", "b", "c"}, {"1", "2", "3"}}, true},
      {"longer record", "a,b\n1,2,3\n", V{{"a", "b"}}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<std::string> err;
    EXPECT_EQ(read_all(r.text, &err), r.want);
    EXPECT_EQ(err.has_value(), r.ragged);
  }
}

constexpr std::string_view kKlineHeader[] = {"open_time",
                                             "open",
                                             "high",
                                             "low",
                                             "close",
                                             "volume",
                                             "close_time",
                                             "quote_volume",
                                             "count",
                                             "taker_buy_volume",
                                             "taker_buy_quote_volume",
                                             "ignore"};

TEST(CsvTest, ResolveColumns) {
  constexpr std::string_view want[] = {"open", "volume", "quote_volume", "count"};
  struct Row {
    const char* name;
    std::string text;
    bool ok;
    bool has_header;
    std::vector<std::size_t> positions;
    std::string error;
  } rows[] = {
      {"no header: the default positions", "1704067200000,1,2,3\n", true, false, {1, 5, 7, 8}, ""},
      {"signed integer is data", "-5,1\n", true, false, {1, 5, 7, 8}, ""},
      {"a float is a header", "1.5,open\n", false, true, {}, "u: missing column `volume`"},
      {"1704067200000.0 is a header", "1704067200000.0,1\n", false, true, {}, "u: missing column `open`"},
      {"header in another order", "count , volume,open,quote_volume\r\n1,2,3,4\n", true, true, {2, 1, 3, 0}, ""},
      {"empty text", "", false, true, {}, "u: missing column `open`"},
      {"missing column named", "open,volume\n", false, true, {}, "u: missing column `quote_volume`"},
      {"too large for i64 is a header", "99999999999999999999,1\n", false, true, {}, "u: missing column `open`"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = resolve_columns(r.text, want, kKlineHeader, "u");
    ASSERT_EQ(got.has_value(), r.ok);
    if (r.ok) {
      EXPECT_EQ(got->has_header, r.has_header);
      EXPECT_EQ(got->positions, r.positions);
    } else {
      EXPECT_EQ(got.error().text(), r.error);
      EXPECT_EQ(got.error().kind(), SourceError::Kind::Decode);
    }
  }
}

TEST(CsvTest, TimesAndTheMicrosecondRule) {
  EXPECT_EQ(normalize_raw_time(1735689600000000), 1735689600000);
  EXPECT_EQ(normalize_raw_time(99999999999999), 99999999999999);
  EXPECT_EQ(normalize_raw_time(100000000000000), 100000000000);
  EXPECT_EQ(normalize_raw_time(-100000000000001), -100000000000);
  EXPECT_EQ(normalize_raw_time(INT64_MIN), INT64_MIN / 1000);
  struct Row {
    const char* text;
    std::optional<std::int64_t> ms;
    const char* error;
  } rows[] = {
      {"2024-01-01 00:05:00", 1704067500000, ""},
      {"1970-01-01 00:00:00", 0, ""},
      {"2024-02-29 23:59:59", 1709251199000, ""},
      {"2024-01-01 00:05:00.000", std::nullopt, "unexpected trailing characters; the end of input was expected"},
      {"2024-01-01T00:05:00", std::nullopt, "a character literal was not valid"},
      {"2024-13-01 00:00:00", std::nullopt, "the 'month' component could not be parsed"},
      {"2024-1-01 00:00:00", std::nullopt, "the 'month' component could not be parsed"},
      {"2023-02-29 00:00:00", std::nullopt, "day was not in range"},
      {"2024-01-01 24:00:00", std::nullopt, "the 'hour' component could not be parsed"},
      {"", std::nullopt, "the 'year' component could not be parsed"},
      {"2024-01-01", std::nullopt, "a character literal was not valid"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = parse_metrics_time(r.text);
    ASSERT_EQ(got.has_value(), r.ms.has_value());
    if (r.ms) {
      EXPECT_EQ(*got, *r.ms);
    } else {
      EXPECT_EQ(got.error(), r.error);
    }
  }
}

// ---- assembly

constexpr std::int64_t kJan1 = 1704067200000;  // 2024-01-01 00:00 UTC
constexpr std::int64_t kMin = 60'000, kHour = 3'600'000, kDay = 86'400'000;

std::string kline_row(std::int64_t t, double close, std::string_view qv = "15.0") {
  return fmt::format("{},1.0,2.0,0.5,{},10.0,{},{},42,4.0,6.0,0\n", t, close, t + 59'999, qv);
}

SourceResult<std::vector<Atom>> run(std::vector<ArchiveText> files, bool futures, Interval iv,
                                    std::int64_t since = INT64_MIN, std::int64_t until = INT64_MAX) {
  return assemble(files, binance_vision_schema(futures), iv, since, until);
}

double slot(const Atom& a, std::size_t i) {
  const auto* s = a.overlays->slot(i);
  return s && *s ? *(*s)->real() : std::nan("");
}
bool present(const Atom& a, std::size_t i) {
  const auto* s = a.overlays->slot(i);
  return s && s->has_value();
}

TEST(AssembleTest, Schemas) {
  EXPECT_EQ(binance_vision_schema(false)->keys(),
            (std::vector<std::string>{"quote_volume", "n_trades", "taker_buy_base_volume", "taker_buy_quote_volume"}));
  EXPECT_EQ(binance_vision_schema(true)->size(), 12u);
  EXPECT_EQ(binance_vision_schema(true)->keys()[8], "long_short_ratio");
  EXPECT_EQ(binance_vision_schema(true).get(), binance_vision_schema(true).get());
}

TEST(AssembleTest, KlinesBothForms) {
  const std::string body = kline_row(kJan1, 1.5) + kline_row(kJan1 + kMin, 2.5, "");
  const std::string header =
      "open_time,open,high,low,close,volume,close_time,quote_volume,count,taker_buy_volume,taker_buy_quote_volume,"
      "ignore\n";
  for (const std::string& text : {body, header + body}) {
    auto r = run({{Archive::Klines, "u", text}}, false, Interval::minute(1));
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].time->ms, kJan1);
    EXPECT_EQ((*r)[0].candle->close, 1.5);
    EXPECT_EQ(slot((*r)[0], 0), 15.0);
    EXPECT_EQ(slot((*r)[0], 1), 42.0);
    EXPECT_EQ((*r)[0].overlays->values().size(), 4u);
    EXPECT_FALSE(present((*r)[1], 0));  // an empty overlay field: absent
    EXPECT_TRUE(present((*r)[1], 1));
  }
  // A header alone: nothing, no error.
  auto h = run({{Archive::Klines, "u", header}}, false, Interval::minute(1));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->empty());
  // Six fields: candles, no overlays.
  auto six = run({{Archive::Klines, "u", fmt::format("{},1,2,0.5,1.5,10\n", kJan1)}}, false, Interval::minute(1));
  ASSERT_TRUE(six);
  ASSERT_EQ(six->size(), 1u);
  EXPECT_TRUE((*six)[0].candle);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(present((*six)[0], i));
  // A reordered header with padding around names and fields.
  const std::string reordered = fmt::format(
      " volume , open_time,open,high,low,close,count,quote_volume,taker_buy_quote_volume,taker_buy_volume\n"
      " 7 ,{}, 1,2,0.5, 1.25 ,3,4,5,6\n",
      kJan1);
  auto re = run({{Archive::Klines, "u", reordered}}, false, Interval::minute(1));
  ASSERT_TRUE(re) << re.error().display();
  EXPECT_EQ((*re)[0].candle->volume, 7.0);
  EXPECT_EQ((*re)[0].candle->close, 1.25);
  EXPECT_EQ(slot((*re)[0], 0), 4.0);
  EXPECT_EQ(slot((*re)[0], 1), 3.0);
  EXPECT_EQ(slot((*re)[0], 2), 6.0);
  // The candle columns alone: the overlay pass misses its columns.
  auto short_header =
      run({{Archive::Klines, "u", fmt::format("open_time,open,high,low,close,volume\n{},1,2,0.5,1,7\n", kJan1)}}, false,
          Interval::minute(1));
  ASSERT_FALSE(short_header);
  EXPECT_EQ(short_header.error().text(), "u: missing column `quote_volume`");
}

TEST(AssembleTest, Rules) {
  // Later rows replace earlier ones in a bar, across and within files.
  auto later = run({{Archive::Klines, "a", kline_row(kJan1, 1.0) + kline_row(kJan1 + kMin, 2.0)},
                    {Archive::Klines, "b", kline_row(kJan1 + 2 * kMin, 3.0)}},
                   false, Interval::hour(1));
  ASSERT_TRUE(later);
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].candle->close, 3.0);
  // A later file with an earlier row still wins for the candle.
  auto back =
      run({{Archive::Klines, "a", kline_row(kJan1 + 5 * kMin, 1.0)}, {Archive::Klines, "b", kline_row(kJan1, 9.0)}},
          false, Interval::hour(1));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].candle->close, 9.0);
  // Funding summed in one daily bar.
  const std::string funding =
      fmt::format("calc_time,funding_interval_hours,last_funding_rate\n{},8,0.0001\n{},8,0.0002\n{},8,-0.00005\n",
                  kJan1, kJan1 + 8 * kHour, kJan1 + 16 * kHour);
  auto f = run({{Archive::FundingRate, "f", funding}}, true, Interval::day(1));
  ASSERT_TRUE(f) << f.error().display();
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ(slot((*f)[0], 4), (0.0 + 0.0001) + 0.0002 + -0.00005);
  EXPECT_FALSE((*f)[0].candle);
  EXPECT_FALSE(present((*f)[0], 0));
  // Metrics: the latest time wins whatever the file order; equal times to the later read.
  auto metric = [](std::int64_t minute, double oi) {
    return fmt::format("2024-01-01 00:{:02}:00,BTCUSDT,{},1,2,3,4,5\n", minute, oi);
  };
  const std::string mh =
      "create_time,symbol,sum_open_interest,sum_open_interest_value,count_toptrader_long_short_ratio,"
      "sum_toptrader_long_short_ratio,count_long_short_ratio,sum_taker_long_short_vol_ratio\n";
  auto m = run({{Archive::Metrics, "m1", mh + metric(50, 1.0) + metric(5, 2.0)},
                {Archive::Metrics, "m2", mh + metric(10, 3.0) + metric(50, 4.0)}},
               true, Interval::hour(1));
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(slot((*m)[0], 6), 4.0);  // 00:50 twice: the later read
  EXPECT_EQ(slot((*m)[0], 7), 1.0);
  EXPECT_EQ(slot((*m)[0], 8), 4.0);   // count_long_short_ratio feeds long_short_ratio
  EXPECT_EQ(slot((*m)[0], 9), 2.0);   // count_toptrader_long_short_ratio feeds top_trader_account_ratio
  EXPECT_EQ(slot((*m)[0], 10), 3.0);  // sum_toptrader_long_short_ratio feeds top_trader_position_ratio
  EXPECT_EQ(slot((*m)[0], 11), 5.0);
  // Range: since kept, until dropped; a row after since lands in a bar before it.
  auto rg = run({{Archive::Klines, "u",
                  kline_row(kJan1 + 30 * kMin, 1.0) + kline_row(kJan1 + 90 * kMin, 2.0) +
                      kline_row(kJan1 + 120 * kMin, 3.0)}},
                false, Interval::hour(1), kJan1 + 30 * kMin, kJan1 + 120 * kMin);
  ASSERT_TRUE(rg);
  ASSERT_EQ(rg->size(), 2u);
  EXPECT_EQ((*rg)[0].time->ms, kJan1);
  EXPECT_EQ((*rg)[1].time->ms, kJan1 + kHour);
  // Microseconds in the time column.
  auto us = run({{Archive::Klines, "u", kline_row(kJan1 * 1000, 1.0)}}, false, Interval::minute(1));
  ASSERT_TRUE(us);
  EXPECT_EQ((*us)[0].time->ms, kJan1);
  // The sorted union: bars from klines and from funding interleave; each
  // atom's row has twelve entries, funding only where it reaches.
  auto u = run({{Archive::Klines, "k", kline_row(kJan1 + kDay, 1.0) + kline_row(kJan1 + 3 * kDay, 1.0)},
                {Archive::FundingRate, "f", fmt::format("{},8,0.1\n{},8,0.2\n", kJan1 + 2 * kDay, kJan1)}},
               true, Interval::day(1));
  ASSERT_TRUE(u) << u.error().display();
  std::vector<std::int64_t> times;
  for (const auto& a : *u) times.push_back(a.time->ms);
  EXPECT_EQ(times, (std::vector<std::int64_t>{kJan1, kJan1 + kDay, kJan1 + 2 * kDay, kJan1 + 3 * kDay}));
  EXPECT_EQ((*u)[0].overlays->values().size(), 12u);
  EXPECT_FALSE((*u)[0].candle);
  EXPECT_TRUE((*u)[1].candle);
  EXPECT_TRUE(present((*u)[2], 4));
  EXPECT_FALSE(present((*u)[1], 4));
  // No files: no atoms.
  auto none = run({}, true, Interval::day(1));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The reference reading: the candle pass over the kline files, then the
// overlay pass over every file, each file read whole, first error kept.
// Written apart from decode_file, straight from the rules.
std::optional<std::string> reference_error(const std::vector<ArchiveText>& files) {
  constexpr std::string_view candle_names[] = {"open_time", "open", "high", "low", "close", "volume"};
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  auto quote = [](std::string_view s) { return fmt::format("\"{}\"", s); };
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& f : files) {
      if (pass == 0 && f.kind != Archive::Klines) continue;
      const ArchiveLayout& l = layout_of(f.kind);
      std::vector<std::string_view> names;
      if (pass == 0)
        names.assign(std::begin(candle_names), std::end(candle_names));
      else {
        names.push_back(l.time_column);
        for (const auto& v : l.value_columns) names.push_back(v.name);
      }
      auto cols =
          resolve_columns(f.text, names, pass == 0 ? std::span<const std::string_view>(kKlineHeader) : l.default_header,
                          f.url);
      if (!cols) return cols.error().text();
      CsvReader csv(f.text);
      std::vector<std::string_view> rec;
      if (cols->has_header) csv.next(rec);
      while (csv.next(rec)) {
        auto at = [&](std::size_t i) { return i < rec.size() ? trim(rec[i]) : std::string_view(); };
        for (std::size_t k = 0; k < names.size(); ++k) {
          const std::string_view t = at(cols->positions[k]);
          if (pass == 1 && k > 0 && t.empty()) continue;
          std::string why;
          if (pass == 1 && k == 0) {
            if (f.kind == Archive::Metrics) {
              auto r = parse_metrics_time(t);
              if (!r) why = r.error();
            } else if (auto r = parse_i64_text(t); !r) {
              why = r.error();
            }
          } else if (auto r = parse_float_text(t); !r) {
            why = r.error();
          }
          if (!why.empty()) return fmt::format("{}: `{}` = {}: {}", f.url, names[k], quote(t), why);
        }
      }
      if (csv.error()) return fmt::format("{}: row: {}", f.url, *csv.error());
    }
  }
  return std::nullopt;
}

TEST(AssembleTest, OnePassGivesTheTwoPassError) {
  const std::string good = kline_row(kJan1, 1.0) + kline_row(kJan1 + kMin, 2.0);
  const std::string funding_ok = fmt::format("{},8,0.1\n", kJan1);
  struct Row {
    const char* name;
    std::vector<ArchiveText> files;
    std::string want;
  } rows[] = {
      {"bad candle field",
       {{Archive::Klines, "k", good + fmt::format("{},1,x,0.5,1,1,0,1,1,1,1,0\n", kJan1)}},
       "k: `high` = \"x\": invalid float literal"},
      {"empty candle field",
       {{Archive::Klines, "k", fmt::format("{},1,2,0.5,,1,0,1,1,1,1,0\n", kJan1)}},
       "k: `close` = \"\": cannot parse float from empty string"},
      {"exponent time: candle pass fine, overlay pass fails",
       {{Archive::Klines, "k", "1.7040672e12,1,2,0.5,1,1,0,1,1,1,1,0\n"}},
       "k: missing column `open_time`"},
      {"exponent time after an integer row",
       {{Archive::Klines, "k", good + "1.7040672e12,1,2,0.5,1,1,0,1,1,1,1,0\n"}},
       "k: `open_time` = \"1.7040672e12\": invalid digit found in string"},
      {"bad overlay field in kline file",
       {{Archive::Klines, "k", good + fmt::format("{},1,2,0.5,1,1,0,zz,1,1,1,0\n", kJan1)}},
       "k: `quote_volume` = \"zz\": invalid float literal"},
      {"candle error of a later kline file beats an earlier overlay error",
       {{Archive::Klines, "k1", good + fmt::format("{},1,2,0.5,1,1,0,zz,1,1,1,0\n", kJan1)},
        {Archive::Klines, "k2", fmt::format("{},1,2,0.5,bad,1,0,1,1,1,1,0\n", kJan1)}},
       "k2: `close` = \"bad\": invalid float literal"},
      {"the candle pass's ragged row beats an earlier overlay error",
       {{Archive::Klines, "k", good + fmt::format("{},1,2,0.5,1,1,0,zz,1,1,1,0\n", kJan1) + "1,2\n"}},
       "k: row: record 4 (line 4) has 2 fields, but the first record has 12"},
      {"ragged row", {{Archive::Klines, "k", good + "1,2\n"}}, ""},
      {"candle error before a ragged row (overlay pass meets the row)",
       {{Archive::Klines, "k", good + fmt::format("{},1,2,0.5,q,1,0,1,1,1,1,0\n", kJan1) + "1,2\n"}},
       "k: `close` = \"q\": invalid float literal"},
      {"funding time",
       {{Archive::Klines, "k", good}, {Archive::FundingRate, "f", funding_ok + "12x,8,0.1\n"}},
       "f: `calc_time` = \"12x\": invalid digit found in string"},
      {"funding time too large",
       {{Archive::FundingRate, "f", funding_ok + "99999999999999999999,8,0.1\n"}},
       "f: `calc_time` = \"99999999999999999999\": number too large to fit in target type"},
      {"empty funding file", {{Archive::FundingRate, "f", ""}}, "f: missing column `calc_time`"},
      {"empty metrics file", {{Archive::Metrics, "m", ""}}, "m: missing column `create_time`"},
      {"empty kline file", {{Archive::Klines, "k", ""}}, "k: missing column `open_time`"},
      {"metrics time",
       {{Archive::Metrics, "m", "create_time,symbol,sum_open_interest\n2024-01-01 00:05:00.000,B,1\n"}},
       "m: missing column `sum_open_interest_value`"},
      {"metrics fraction", {{Archive::Metrics, "m", "2024-01-01 00:05:00.000,B,1,2,3,4,5,6\n"}}, ""},
      {"a good file then a bad one",
       {{Archive::Klines, "k1", good}, {Archive::Klines, "k2", "x,y\n1,2\n"}},
       "k2: missing column `open_time`"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto ref = reference_error(r.files);
    auto got = run(r.files, true, Interval::minute(1));
    ASSERT_EQ(got.has_value(), !ref.has_value());
    if (ref) {
      EXPECT_EQ(got.error().text(), *ref);
      EXPECT_EQ(got.error().kind(), SourceError::Kind::Decode);
      if (!r.want.empty()) {
        EXPECT_EQ(got.error().text(), r.want);
      }
    }
  }
}

// The merge of per-file runs gives what inserting every sample into ordered
// maps gives, over random files with overlapping times and ties.
// Plain decimals are read without the general parser: every value, its
// sign and its rounding as parse_float_text gives them.
TEST(AssembleTest, DecimalsReadAsTheFullParser) {
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "-0.0",
                                    "42283.58000000",
                                    "0.1",
                                    "-35.38488000",
                                    "00012.50",
                                    "9007199254740992",
                                    "9007199254740993",
                                    "123456789012345678",
                                    "1234567890.123456789",
                                    "12345678901234567890",
                                    "1.7976931348623157",
                                    "0.0000000000000000000001",
                                    "0.00000000000000000000001",
                                    "1e5",
                                    "1.",
                                    ".5",
                                    "+2.5",
                                    "-",
                                    "1.5x",
                                    "0.30000000000000004",
                                    "inf",
                                    "nan"};
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i) {
    const double x = static_cast<double>(rng() % 10'000'000'000ull) / static_cast<double>(1 + rng() % 100'000);
    texts.push_back(i % 2 ? fmt::format("{}", x) : fmt::format("{:.8f}", x));
  }
  for (const std::string& t : texts) {
    auto r = run({{Archive::Klines, "u", fmt::format("{},1,2,0.5,{},10\n", kJan1, t)}}, false, Interval::minute(1));
    const auto want = parse_float_text(t);
    ASSERT_EQ(r.has_value(), want.has_value()) << t;
    if (!want) continue;
    const double got = (*r)[0].candle->close;
    if (std::isnan(*want)) {
      EXPECT_TRUE(std::isnan(got)) << t;
    } else {
      EXPECT_EQ(got, *want) << t;
      EXPECT_EQ(std::signbit(got), std::signbit(*want)) << t;
    }
  }
}

// Rows of the usual kline layout with many rows after them take the
// quickest reader: a decimal in every numeric column reads as
// parse_float_text reads it, whatever its count of digits on either side of
// the point; the row is refused as a whole where the general parser refuses
// the text.
TEST(AssembleTest, DecimalsInLongFilesReadAsTheFullParser) {
  std::vector<std::string> texts = {"0",
                                    "-0.0",
                                    "42283.58000000",
                                    "7",
                                    "12345678",
                                    "12345678.12345678",
                                    "123456789012345.5",
                                    "1234567890123456.5",
                                    "-99999999.9999999",
                                    "99999999.99999999",
                                    "9007199254740992",
                                    "9007199254740993",
                                    "0.123456789",
                                    "1.12345678",
                                    "0.00000001",
                                    "1.",
                                    ".5",
                                    "--1",
                                    "1.5.5",
                                    "1e5",
                                    "12345678x"};
  std::mt19937_64 rng(9);
  for (int i = 0; i < 3000; ++i) {
    const int int_digits = 1 + static_cast<int>(rng() % 17), frac_digits = static_cast<int>(rng() % 11);
    std::string t = rng() % 4 == 0 ? "-" : "";
    for (int k = 0; k < int_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    if (frac_digits > 0) t += '.';
    for (int k = 0; k < frac_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    texts.push_back(t);
  }
  std::string tail;
  for (int k = 1; k <= 4; ++k) tail += kline_row(kJan1 + k * kMin, 1.0);
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const std::string row = fmt::format("{0},{1},{1},{1},{1},{1},{2},{1},{1},{1},{1},0\n", kJan1, t, kJan1 + 59'999);
    auto r = run({{Archive::Klines, "u", row + tail}}, false, Interval::minute(1));
    const auto want = parse_float_text(t);
    ASSERT_EQ(r.has_value(), want.has_value());
    if (!want) continue;
    const Atom& a = (*r)[0];
    const double got[] = {a.candle->open, a.candle->high, a.candle->low, a.candle->close, a.candle->volume,
                          slot(a, 0),     slot(a, 1),     slot(a, 2),    slot(a, 3)};
    for (const double g : got) {
      EXPECT_EQ(g, *want);
      EXPECT_EQ(std::signbit(g), std::signbit(*want));
    }
    EXPECT_EQ(r->size(), 5u);
  }
}

TEST(AssembleTest, MergeMatchesOrderedMaps) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 120; ++round) {
    // Every other round each file keeps to its own stretch of time, as
    // months do, so both the merge and the file-by-file assembly are checked.
    const bool apart = round % 2 == 1;
    std::vector<ArchiveText> files;
    const int nfiles = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < nfiles; ++k) {
      const auto kind = rng() % 3 == 0 ? Archive::FundingRate : Archive::Klines;
      std::string text;
      const int rows = 1 + static_cast<int>(rng() % 30);
      for (int i = 0; i < rows; ++i) {
        const std::int64_t t = kJan1 + static_cast<std::int64_t>(rng() % 40) * 7 * kMin + (apart ? k * 300 * kMin : 0);
        const double v = static_cast<double>(rng() % 1000) / 7.0;
        if (kind == Archive::Klines)
          text += kline_row(t, v, rng() % 4 == 0 ? "" : fmt::format("{}", v * 3));
        else
          text += fmt::format("{},8,{}\n", t, v);
      }
      files.push_back({kind, fmt::format("f{}", k), text});
    }
    const Interval iv = Interval::minute(1 + static_cast<std::uint32_t>(rng() % 90));
    const std::int64_t since = kJan1 + static_cast<std::int64_t>(rng() % 50) * kMin;
    const std::int64_t until = since + static_cast<std::int64_t>(rng() % 400) * kMin * (apart ? 4 : 1);
    auto got = run(files, true, iv, since, until);
    ASSERT_TRUE(got) << got.error().display();
    // The maps.
    std::map<std::int64_t, market::Candle> candles;
    std::vector<std::map<std::int64_t, std::pair<std::int64_t, double>>> cells(12);
    for (const auto& f : files) {
      CsvReader csv(f.text);
      std::vector<std::string_view> rec;
      while (csv.next(rec)) {
        const std::int64_t raw = *parse_i64_text(rec[0]);
        if (raw < since || raw >= until) continue;
        const std::int64_t bar = floor_to_bucket(Timestamp(raw), iv).ms;
        if (f.kind == Archive::Klines) {
          candles[bar] = market::Candle{1.0, 2.0, 0.5, *parse_float_text(rec[4]), 10.0};
          const std::size_t src[] = {7, 8, 9, 10};
          for (std::size_t j = 0; j < 4; ++j) {
            if (rec[src[j]].empty()) continue;
            auto [it, fresh] = cells[j].try_emplace(bar, INT64_MIN, 0.0);
            if (raw >= it->second.first)
              it->second = std::pair<std::int64_t, double>(raw, *parse_float_text(rec[src[j]]));
          }
        } else {
          auto [it, fresh] = cells[4].try_emplace(bar, INT64_MIN, 0.0);
          it->second.second = it->second.second + *parse_float_text(rec[2]);
          it->second.first = std::max(it->second.first, raw);
        }
      }
    }
    std::set<std::int64_t> bars;
    for (const auto& [b, c] : candles) bars.insert(b);
    for (const auto& m : cells)
      for (const auto& [b, c] : m) bars.insert(b);
    ASSERT_EQ(got->size(), bars.size());
    std::size_t i = 0;
    for (const std::int64_t b : bars) {
      const Atom& a = (*got)[i++];
      ASSERT_EQ(a.time->ms, b);
      ASSERT_EQ(a.candle.has_value(), candles.count(b) == 1);
      if (a.candle) {
        EXPECT_EQ(a.candle->close, candles[b].close);
      }
      for (std::size_t p = 0; p < 12; ++p) {
        const auto it = cells[p].find(b);
        ASSERT_EQ(present(a, p), it != cells[p].end());
        if (it != cells[p].end()) {
          EXPECT_EQ(slot(a, p), it->second.second);
        }
      }
    }
  }
}

// Two atom lists are the same bars, candles and slots, bit for bit.
void expect_same_atoms(const std::vector<Atom>& got, const std::vector<Atom>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(got[i].time->ms, want[i].time->ms);
    ASSERT_EQ(got[i].candle.has_value(), want[i].candle.has_value());
    if (got[i].candle) {
      const market::Candle &a = *got[i].candle, &b = *want[i].candle;
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    }
    EXPECT_EQ(got[i].overlays->schema().get(), want[i].overlays->schema().get());
    EXPECT_EQ(got[i].overlays->debug(), want[i].overlays->debug());
  }
}

// Kline files decoded straight into atoms (rows in order, one to a bar at
// the bar's time) give what their records give through the merge, and any
// other file falls back to its records: files out of order, overlapping,
// rows that replace earlier ones, times inside a bar, rows the plain reader
// leaves to the general one, a funding file beside them.
TEST(AssembleTest, AtomsOnDecodeMatchTheMerge) {
  auto rows = [](std::int64_t from, int n, double base) {
    std::string out;
    for (int i = 0; i < n; ++i) out += kline_row(from + i * kMin, base + i);
    return out;
  };
  const std::string jan = rows(kJan1, 30, 100), feb = rows(kJan1 + 30 * kMin, 30, 200);
  const std::string header =
      "open_time,open,high,low,close,volume,close_time,quote_volume,count,taker_buy_volume,taker_buy_quote_volume,"
      "ignore\n";
  enum Form { kAtoms, kRecords };
  struct Row {
    const char* name;
    std::vector<ArchiveText> files;
    Interval iv;
    std::vector<Form> forms;  // how each file comes out of its decoder
  } table[] = {
      {"months in order",
       {{Archive::Klines, "a", jan}, {Archive::Klines, "b", feb}},
       Interval::minute(1),
       {kAtoms, kAtoms}},
      {"with a header row", {{Archive::Klines, "a", header + jan}}, Interval::minute(1), {kAtoms}},
      {"months out of order",
       {{Archive::Klines, "b", feb}, {Archive::Klines, "a", jan}},
       Interval::minute(1),
       {kAtoms, kAtoms}},
      {"overlapping files",
       {{Archive::Klines, "a", jan}, {Archive::Klines, "b", rows(kJan1 + 10 * kMin, 5, 900)}},
       Interval::minute(1),
       {kAtoms, kAtoms}},
      {"a later row of the same bar",
       {{Archive::Klines, "a", jan + kline_row(kJan1 + 3 * kMin, 7)}},
       Interval::minute(1),
       {kRecords}},
      {"rows out of order in a file", {{Archive::Klines, "a", feb + jan}}, Interval::minute(1), {kAtoms}},
      {"several rows to a bar", {{Archive::Klines, "a", jan}}, Interval::minute(5), {kRecords}},
      {"times inside the bar",
       {{Archive::Klines, "a", kline_row(kJan1 + 7, 1) + kline_row(kJan1 + kMin + 7, 2)}},
       Interval::minute(1),
       {kRecords}},
      {"an empty value and a padded field",
       {{Archive::Klines, "a", jan + kline_row(kJan1 + 40 * kMin, 5, "") + kline_row(kJan1 + 41 * kMin, 6, " 7.5 ")}},
       Interval::minute(1),
       {kAtoms}},
      {"a quoted field and CRLF ends",
       {{Archive::Klines, "a",
         fmt::format("{},\"1.0\",2,0.5,1,10,0,1,2,3,4,0\r\n{},1,2,0.5,1e1,10,0,1,2,3,4,0\r\n", kJan1, kJan1 + kMin) +
             rows(kJan1 + 2 * kMin, 3, 5)}},
       Interval::minute(1),
       {kAtoms}},
      {"beside a funding file",
       {{Archive::Klines, "a", jan}, {Archive::FundingRate, "f", fmt::format("{},8,0.1\n", kJan1 + 2 * kMin)}},
       Interval::minute(1),
       {kAtoms, kRecords}},
      {"nothing in range",
       {{Archive::Klines, "a", rows(kJan1 - 100 * kMin, 3, 1)}, {Archive::Klines, "b", jan}},
       Interval::minute(1),
       {kAtoms, kAtoms}},
  };
  for (const Row& r : table) {
    SCOPED_TRACE(r.name);
    for (const bool futures : {false, true}) {
      if (!futures && r.files.back().kind != Archive::Klines) continue;
      const SchemaPtr schema = binance_vision_schema(futures);
      const Window w{r.iv, kJan1, kJan1 + kDay};
      std::vector<FileRecords> as_records, as_atoms;
      for (std::size_t i = 0; i < r.files.size(); ++i) {
        const ArchiveText& f = r.files[i];
        as_records.push_back(decode_file(f.kind, f.url, f.text, w));
        as_atoms.push_back(decode_file(f.kind, f.url, f.text, w, schema));
        EXPECT_TRUE(as_records.back().atoms.empty());
        const FileRecords& d = as_atoms.back();
        const bool nothing = d.candles.empty() && d.atoms.empty();
        if (!nothing) {
          EXPECT_EQ(!d.atoms.empty(), r.forms[i] == kAtoms) << f.url;
        }
      }
      auto want = assemble(std::move(as_records), schema);
      auto got = assemble(std::move(as_atoms), schema);
      ASSERT_TRUE(want) << want.error().display();
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_FALSE(want->empty());
      expect_same_atoms(*got, *want);
    }
  }
  // Atoms made for one schema and assembled for another are read back.
  const Window w{Interval::minute(1), kJan1, kJan1 + kDay};
  std::vector<FileRecords> spot, plain;
  spot.push_back(decode_file(Archive::Klines, "a", jan, w, binance_vision_schema(false)));
  plain.push_back(decode_file(Archive::Klines, "a", jan, w));
  auto got = assemble(std::move(spot), binance_vision_schema(true));
  auto want = assemble(std::move(plain), binance_vision_schema(true));
  ASSERT_TRUE(got && want);
  expect_same_atoms(*got, *want);
}

// Rows the plain reader takes and rows it leaves to the general one, mixed
// in one file: the atoms and the first error (record and line numbers
// included) are the general reader's.
TEST(CsvTest, PlainRowsReadAsTheGeneralReader) {
  const std::string good = kline_row(kJan1, 1.0) + kline_row(kJan1 + kMin, 2.0);
  const std::string after = kline_row(kJan1 + 5 * kMin, 3.0);
  const std::string variants[] = {
      "",
      "\n\n",                                                          // blank lines
      fmt::format("{},1,2,0.5,1,10,0,1,2,3,4,0\r", kJan1 + 2 * kMin),  // a lone CR
      fmt::format("{},-1.5,+2,0.5,1,10,0,1,2,3,4,0\n", kJan1 + 2 * kMin),
      fmt::format("{},1,2,0.5,12345678901234567890,10,0,1,2,3,4,0\n", kJan1 + 2 * kMin),
      fmt::format("{},1,2,0.5,1.,10,0,1,2,3,4,0\n", kJan1 + 2 * kMin),
      fmt::format("{}000,1,2,0.5,1,10,0,1,2,3,4,0\n", kJan1 + 2 * kMin),  // microseconds
      fmt::format("{},1,2,0.5,1,10,0,1,2,3,4,0,9\n", kJan1 + 2 * kMin),   // a field too many
      fmt::format("{},1,2,0.5,1,10,0,1,2,3,4\n", kJan1 + 2 * kMin),       // one too few
      fmt::format("{},1,2,0.5,x,10,0,1,2,3,4,0\n", kJan1 + 2 * kMin),
      fmt::format("{},1,2,0.5,1,10,\"a\"\"b\",1,\"42\",3,4,0\n", kJan1 + 2 * kMin),
      fmt::format("{},1,2,0.5,1,10,\"x,\ny\",1,2,3,4,0\n", kJan1 + 2 * kMin),
      fmt::format(" {},1,2,0.5,1,10,0,1,2,3,4,0\n", kJan1 + 2 * kMin),
      fmt::format("{},1,2,0.5,1,10,0,1,2,3,4,0", kJan1 + 2 * kMin),  // no end, then the next row glued on
  };
  for (const std::string& v : variants) {
    SCOPED_TRACE(v);
    const std::vector<ArchiveText> files = {{Archive::Klines, "k", good + v + after}};
    const auto ref = reference_error(files);
    auto got = run(files, false, Interval::minute(1));
    ASSERT_EQ(got.has_value(), !ref.has_value()) << (got ? std::string() : got.error().text());
    if (ref) {
      EXPECT_EQ(got.error().text(), *ref);
      continue;
    }
    // The same text through the general reader alone: its fields re-joined,
    // all but the time quoted, which no plain row is.
    std::string quoted;
    CsvReader csv(files[0].text);
    std::vector<std::string_view> rec;
    while (csv.next(rec)) {
      for (std::size_t i = 0; i < rec.size(); ++i) {
        std::string field(rec[i]);
        std::string esc;
        for (const char c : field) esc += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += i == 0 ? esc : ",\"" + esc + "\"";
      }
      quoted += "\n";
    }
    auto want = run({{Archive::Klines, "k", quoted}}, false, Interval::minute(1));
    ASSERT_TRUE(want) << want.error().display();
    expect_same_atoms(*got, *want);
  }
}

}  // namespace
}  // namespace kavora::sources::archive
