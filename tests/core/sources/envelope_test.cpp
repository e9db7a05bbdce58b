// Row pages inside reply objects: which arrays are read as rows, what stays
// in the tree, and the errors of the whole reply.
#include <gtest/gtest.h>

#include "sources/rows.hpp"

namespace kavora::sources {
namespace {

// Counts rows by page key and their first cell's integer.
class EnvelopeProbe final : public RowSink {
 public:
  void begin_rows(std::string_view key) override { keys.emplace_back(key); }
  // An object row or an empty array is recorded as -1, so it still counts and keeps its place
  // among the rows. Returning nullopt reports no error for the row.
  std::optional<SourceError> row(const RowView& r) override {
    firsts.push_back(r.is_array && !r.cells.empty() ? static_cast<std::int64_t>(r.cells[0].number()) : -1);
    return std::nullopt;
  }
  std::vector<std::string> keys;
  std::vector<std::int64_t> firsts;
};

TEST(EnvelopeRowsTest, PathsTreeAndErrors) {
  static constexpr std::string_view kData[] = {"data"};
  // The star stands for any key at its level, so each array directly under `result` is a page of
  // its own.
  static constexpr std::string_view kAny[] = {"result", "*"};
  struct Case {
    const char* name;
    // A view only: the key arrays above are static and outlive the cases that point to them.
    std::span<const std::string_view> path;
    const char* body;
    std::vector<std::string> keys;
    std::vector<std::int64_t> firsts;
    // An array read as rows leaves null under its key, so the tree still shows that the key was
    // there.
    const char* rest;   // compact tree, or nullptr when the reply fails
    const char* error;  // a prefix of the JSON error
  };
  // Pages are announced in reply order, B before A, while the compact tree prints its keys sorted.
  // An empty array still announces its key, and a value under the path that is no array, such as
  // `last`, stays in the tree.
  const Case cases[] = {
      {"rows at the top key",
       kData,
       R"({"code":"0","data":[[1,2],[3],{"x":1}],"msg":""})",
       {"data"},
       {1, 3, -1},
       R"({"code":"0","data":null,"msg":""})",
       nullptr},
      {"a deeper data key stays in the tree",
       kData,
       R"({"x":{"data":[[1]]},"data":[]})",
       {"data"},
       {},
       R"({"data":null,"x":{"data":[[1]]}})",
       nullptr},
      {"any key under result",
       kAny,
       R"({"error":[],"result":{"B":[[2]],"last":5,"A":[[1],[7]]}})",
       {"B", "A"},
       {2, 1, 7},
       R"({"error":[],"result":{"A":null,"B":null,"last":5}})",
       nullptr},
      {"the array form is left to the tree", kAny, R"([[],{"A":[[1]]}])", {}, {}, R"([[],{"A":[[1]]}])", nullptr},
      {"a repeated key outside the rows",
       kData,
       R"({"code":"0","code":"1","data":[]})",
       {},
       {},
       nullptr,
       "duplicate field `code`"},
      {"a repeated key deep in the tree",
       kData,
       R"({"m":[{"a":1,"a":2}],"data":[]})",
       {},
       {},
       nullptr,
       "duplicate field `a`"},
      {"trailing bytes", kData, R"({"data":[]} x)", {"data"}, {}, nullptr, "[json.exception.parse_error"},
      {"no path: a plain tree", {}, R"({"data":[[1]]})", {}, {}, R"({"data":[[1]]})", nullptr},
  };
  for (const Case& c : cases) {
    EnvelopeProbe probe;
    EnvelopeOutcome o = read_enveloped_rows(c.body, c.path, probe);
    // A failing reply is judged by its error text alone; what the probe received before the
    // failure is not compared.
    if (c.rest == nullptr) {
      ASSERT_TRUE(o.json_error) << c.name;
      EXPECT_EQ(o.json_error->rfind(c.error, 0), 0u) << c.name << ": " << *o.json_error;
      continue;
    }
    ASSERT_FALSE(o.json_error) << c.name << ": " << *o.json_error;
    EXPECT_EQ(probe.keys, c.keys) << c.name;
    EXPECT_EQ(o.row_keys, c.keys) << c.name;
    EXPECT_EQ(probe.firsts, c.firsts) << c.name;
    // The count has to cover rows of any shape, including those the probe records as -1.
    EXPECT_EQ(o.rows, c.firsts.size()) << c.name;
    EXPECT_EQ(json::compact(o.rest), c.rest) << c.name;
  }
  // A key counts as repeated only within one object, so the inner `a` is accepted beside the outer
  // one.
  EXPECT_EQ(parse_reply(R"({"a":1,"b":{"a":2}})")->dump(), R"({"a":1,"b":{"a":2}})");
  EXPECT_EQ(parse_reply(R"({"a":1,"a":1})").error(), "duplicate field `a`");
  EXPECT_FALSE(parse_reply("[1,"));
}

}  // namespace
}  // namespace kavora::sources
