#include <gtest/gtest.h>

#include <string>

#include "sources/rows.hpp"
#include "util/json.hpp"
#include "util/json_depth.hpp"

namespace json = kavora::json;

namespace {

std::string nested(std::size_t depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

class CountingSink final : public kavora::sources::RowSink {
 public:
  std::optional<kavora::sources::SourceError> row(const kavora::sources::RowView&) override {
    ++rows;
    return std::nullopt;
  }
  std::size_t rows = 0;
};

}  // namespace

TEST(JsonDepth, TheBoundAndWhereItIsCrossed) {
  EXPECT_FALSE(json::too_deep_at(nested(512)));
  const auto at = json::too_deep_at(nested(513));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->line, 1u);
  EXPECT_EQ(at->column, 513u);
  // Objects count as levels too; the column restarts on each line.
  const auto obj = json::too_deep_at("{\"a\":\n" + nested(600) + "}", 100);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->line, 2u);
  EXPECT_EQ(obj->column, 100u);
  // Brackets inside strings (an escaped quote does not end one) do not count.
  const std::string quoted = "[\"\\\"" + std::string(5000, '[') + "\\\\\"]";
  EXPECT_FALSE(json::too_deep_at(quoted));
  EXPECT_TRUE(json::parse(quoted));
  // Text that is not JSON is judged by its brackets all the same.
  EXPECT_TRUE(json::too_deep_at(std::string(600, '{')));
}

TEST(JsonDepth, ReadersRefuseDeeperTextBeforeParsing) {
  const std::string deep = nested(100'000);
  const std::string text = "nesting deeper than 512 levels at line 1 column 513";
  auto p = json::parse(deep);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), text);
  auto u = json::parse_unique_keys("{\"a\":" + nested(512) + "}");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "nesting deeper than 512 levels at line 1 column 517");
  EXPECT_TRUE(json::parse(nested(512)));
  EXPECT_TRUE(json::parse_unique_keys(nested(600), 1024));

  // The page readers: the error of the page, before any row is read.
  CountingSink sink;
  const std::string page = "[[1,2]," + nested(600) + "]";
  auto rows = kavora::sources::read_row_page(page, sink);
  ASSERT_TRUE(rows.json_error);
  EXPECT_EQ(*rows.json_error, "nesting deeper than 512 levels at line 1 column 519");
  EXPECT_EQ(sink.rows, 0u);
  static constexpr std::string_view kPath[] = {"data"};
  auto env = kavora::sources::read_enveloped_rows("{\"data\":" + nested(100'000) + "}", kPath, sink);
  ASSERT_TRUE(env.json_error);
  EXPECT_EQ(sink.rows, 0u);
  // 510 levels inside a row still read as a row with a nested value.
  auto fine = kavora::sources::read_row_page("[[1," + nested(510) + "]]", sink);
  EXPECT_FALSE(fine.json_error);
  EXPECT_EQ(sink.rows, 1u);
}
