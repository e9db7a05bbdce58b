/*
 * Checks how provider rows are decoded at three levels: bare number texts, named fields, and whole
 * JSON pages. The text tables pin the accepted spellings and the exact error reasons. The field
 * test then shows those same reasons wrapped with the record and field name. The page test feeds
 * bodies to read_row_page with a collecting sink, and checks which rows arrive and whether a
 * syntax error or a sink error is reported.
 */
#include "sources/rows.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace kavora::sources {
namespace {

Cell str(const char* s) {
  Cell c;
  c.kind = Cell::Kind::String;
  c.s = s;
  return c;
}

// Overflow is not an error here: 1e400 parses to infinity. Blanks on either side, hex, a comma or
// a sign without digits are rejected, and empty input has its own reason.
TEST(SourcesRowsTest, NumberTexts) {
  struct Row {
    const char* in;
    double out;  // NaN: the parse must fail with `reason`
    const char* reason;
  };
  const double nan = std::nan("");
  const Row rows[] = {
      {"42.5", 42.5, ""},
      {"-0.001", -0.001, ""},
      {"+1e3", 1000.0, ""},
      {"1E-2", 0.01, ""},
      {".5", 0.5, ""},
      {"5.", 5.0, ""},
      {"inf", INFINITY, ""},
      {"-Infinity", -INFINITY, ""},
      {"1e400", INFINITY, ""},
      {"0.00000000", 0.0, ""},
      {"", nan, "cannot parse float from empty string"},
      {" 1", nan, "invalid float literal"},
      {"1 ", nan, "invalid float literal"},
      {"abc", nan, "invalid float literal"},
      {"1e", nan, "invalid float literal"},
      {".", nan, "invalid float literal"},
      {"0x10", nan, "invalid float literal"},
      {"1,5", nan, "invalid float literal"},
      {"+", nan, "invalid float literal"},
  };
  // ASSERT returns from the whole test on a mismatch, so *got and got.error() are read only in the
  // matching state, and later rows are then not run.
  for (const auto& r : rows) {
    auto got = parse_float_text(r.in);
    if (std::isnan(r.out)) {
      ASSERT_FALSE(got) << r.in;
      EXPECT_EQ(got.error(), r.reason) << r.in;
    } else {
      ASSERT_TRUE(got) << r.in;
      EXPECT_EQ(*got, r.out) << r.in;
    }
  }
  // Kept out of the table because NaN there marks an expected failure, and because NaN never
  // equals itself, so EXPECT_EQ could not check it.
  auto n = parse_float_text("NaN");
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::isnan(*n));
}

TEST(SourcesRowsTest, IntegerTexts) {
  struct Row {
    const char* in;
    std::int64_t out;
    const char* reason;  // empty: success
  };
  // The two limits of int64 parse, and one step past either gives a separate reason for its side:
  // ...807 is accepted, ...808 is too large.
  const Row rows[] = {
      {"0", 0, ""},
      {"+17", 17, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"", 0, "cannot parse integer from empty string"},
      {"-", 0, "invalid digit found in string"},
      {"1.0", 0, "invalid digit found in string"},
      {" 1", 0, "invalid digit found in string"},
      {"9223372036854775808", 0, "number too large to fit in target type"},
      {"-9223372036854775809", 0, "number too small to fit in target type"},
  };
  // Success is told by the empty reason and not by out, since 0 is also a valid result, as in the
  // first row.
  for (const auto& r : rows) {
    auto got = parse_i64_text(r.in);
    if (*r.reason == '\0') {
      ASSERT_TRUE(got) << r.in;
      EXPECT_EQ(*got, r.out);
    } else {
      ASSERT_FALSE(got) << r.in;
      EXPECT_EQ(got.error(), r.reason) << r.in;
    }
  }
}

TEST(SourcesRowsTest, FieldMessages) {
  // The offending text is shown JSON-escaped, so x"y appears as "x\"y" inside the message.
  EXPECT_EQ(parse_num_str(str("x\"y"), "open", "kline").error().display(),
            "decode: kline `open` = \"x\\\"y\": invalid float literal");
  EXPECT_EQ(parse_num_str(Cell::of(Json::parse("[1,{\"a\":null}]")), "high", "kline").error().display(),
            "decode: kline `high` has unexpected JSON type: [1,{\"a\":null}]");
  EXPECT_EQ(parse_num_str(Cell::of(Json(nullptr)), "low", "candle").error().display(),
            "decode: candle `low` has unexpected JSON type: null");
  // Numeric fields may come as a JSON number or as text; both paths give the same kind of result.
  EXPECT_EQ(*parse_num_str(Cell::of(Json(5)), "high", "candle"), 5.0);
  EXPECT_EQ(*parse_int_str(str("+17"), "start", "candle"), 17);
  // 1.0 is refused although its value is whole, because it is a floating-point JSON number.
  // UINT64_MAX below is an integer but does not fit int64, and gets the same message.
  EXPECT_EQ(parse_int_str(Cell::of(Json(1.0)), "start", "candle").error().display(),
            "decode: candle `start` is not an integer");
  EXPECT_EQ(parse_int_str(Cell::of(Json(UINT64_MAX)), "start", "candle").error().display(),
            "decode: candle `start` is not an integer");
  EXPECT_EQ(parse_int_str(str("12a"), "time", "candle").error().display(),
            "decode: candle `time` = \"12a\": invalid digit found in string");
  EXPECT_EQ(parse_int_str(Cell::of(Json(true)), "time", "candle").error().display(),
            "decode: candle `time` has unexpected JSON type: true");
}

class Collect final : public RowSink {
 public:
  std::optional<SourceError> row(const RowView& r) override {
    // The opening bracket records that the row was an array, and every cell ends with a comma. So
    // [] becomes "[", while a bare 7 becomes "7,".
    std::string line = r.is_array ? "[" : "";
    for (const Cell& c : r.cells) line += c.compact() + ",";
    rows.push_back(line);
    // The row is stored before the check, so fail_at counts from 1 and the failing row is itself
    // in rows.
    if (fail_at && rows.size() == *fail_at) return SourceError::decode("row " + std::to_string(*fail_at));
    return std::nullopt;
  }
  std::vector<std::string> rows;
  std::optional<std::size_t> fail_at;
};

TEST(SourcesRowsTest, PageReaderReadsEveryValue) {
  {
    Collect c;
    // Elements that are not arrays count as rows of a single cell, and nested values stay whole as
    // one cell, which gives four rows.
    auto o = read_row_page(R"([[1,"2",3.5,null,true,[4,[5]],{"k":"v"}],7,{"a":1},[]])", c);
    EXPECT_FALSE(o.json_error);
    EXPECT_EQ(o.rows, 4u);
    ASSERT_EQ(c.rows.size(), 4u);
    EXPECT_EQ(c.rows[0], "[1,\"2\",3.5,null,true,[4,[5]],{\"k\":\"v\"},");
    EXPECT_EQ(c.rows[1], "7,");
    EXPECT_EQ(c.rows[2], "{\"a\":1},");
    EXPECT_EQ(c.rows[3], "[");
  }
  // A syntax error after a bad row wins: the page is read to its last byte.
  for (const char* body : {"[[1],[2],[3,]]", "[[1],[2]] x", "[[1],[2]", "", "[[1],[\"\xFF\"]]"}) {
    Collect c;
    c.fail_at = 1;
    auto o = read_row_page(body, c);
    EXPECT_TRUE(o.json_error) << body;
  }
  for (const char* body : {"{\"a\":1}", "5", "\"x\"", "null"}) {
    Collect c;
    auto o = read_row_page(body, c);
    ASSERT_TRUE(o.json_error) << body;
    EXPECT_NE(o.json_error->find("expected a sequence"), std::string::npos) << *o.json_error;
  }
  // With valid JSON the sink's error comes through: rows 1 and 2 reach the sink, row 3 does not.
  Collect c;
  c.fail_at = 2;
  auto o = read_row_page("[[1],[2],[3]]", c);
  EXPECT_FALSE(o.json_error);
  ASSERT_TRUE(o.row_error);
  EXPECT_EQ(o.row_error->display(), "decode: row 2");
  EXPECT_EQ(c.rows.size(), 2u);  // no row is decoded after the first failure
  Collect empty;
  EXPECT_EQ(read_row_page(" [ ] ", empty).rows, 0u);
}

}  // namespace
}  // namespace kavora::sources
