// !import over a temporary tree of files: paths, parameters at the import,
// cycles, confinement to the import root, nesting and the value budget, and
// the loaders and symbol reads on top.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "params_fixtures.hpp"
#include "spec/load/imports.hpp"
#include "spec/load/loaders.hpp"
#include "spec/load/reads.hpp"

namespace {

namespace fs = std::filesystem;
namespace imports = kavora::spec::imports;
using kavora::Json;
using params_fx::compact;
using params_fx::failure;

class ImportsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/kavora_imports_XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    top_ = fs::canonical(templ);
    root_ = top_ / "root";
    fs::create_directories(root_ / "lib");
    fs::create_directories(top_ / "outside");
  }
  void TearDown() override {
    imports::testing::set_before_open(nullptr);
    std::error_code ec;
    fs::remove_all(top_, ec);
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The document loaded with its base directory and import root both root/.
  kavora::Result<Json, kavora::spec::Error> load(const std::string& text) {
    return kavora::spec::load_value_pre_params(text, root_.string(), root_.string(), "(top)");
  }
  std::string loaded(const std::string& text) {
    auto r = load(text);
    EXPECT_TRUE(r.ok()) << r.error().render();
    return r.ok() ? compact(*r) : "";
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path top_, root_;
};

TEST_F(ImportsTree, RelativeAbsoluteAndNestedBases) {
  write(root_ / "lib/sig.yml", "!gt { lhs: !import inner/x.yml, rhs: 1 }");
  write(root_ / "lib/inner/x.yml", "!close");
  write(root_ / "b.yml", "from_top");
  EXPECT_EQ(loaded("a: !import lib/sig.yml"), R"({"a":{"gt":{"lhs":{"close":null},"rhs":1}}})");
  EXPECT_EQ(loaded("a: !import " + at("lib/inner/x.yml")), R"({"a":{"close":null}})");
  EXPECT_EQ(loaded("a: !import ./lib/../b.yml"), R"({"a":"from_top"})");
  // side by side twice is no cycle
  EXPECT_EQ(loaded("[!import b.yml, !import b.yml]"), R"(["from_top","from_top"])");
  // a document without imports comes back unchanged
  EXPECT_EQ(loaded("a: [1, {b: 2}]"), R"({"a":[1,{"b":2}]})");
}

TEST_F(ImportsTree, ParametersAtTheImport) {
  write(root_ / "lib/x.yml", "fast: !param { key: FAST, type: integer }\nslow: !param { key: SLOW, default: 3 }\n");
  EXPECT_EQ(loaded("!import { path: lib/x.yml, params: { FAST: '5' } }"),
            R"({"fast":5,"slow":{"param":{"default":3,"key":"SLOW"}}})");
  EXPECT_EQ(failure(load("!import { path: lib/x.yml, params: { FAST: five } }")),
            R"(parameter `FAST` is declared `integer`, but "five" is not a whole number)");
  // an import inside a parameter value is read from the importing document's directory
  write(root_ / "lib/y.yml", "!param V");
  write(root_ / "b.yml", "top_b");
  write(root_ / "lib/b.yml", "lib_b");
  EXPECT_EQ(loaded("!import { path: lib/y.yml, params: { V: !import b.yml } }"), R"("top_b")");
  // an empty mapping of parameters is parameters too
  EXPECT_EQ(loaded("!import { path: lib/y.yml, params: {} }"), R"({"param":"V"})");
}

TEST_F(ImportsTree, RequestBodies) {
  write(root_ / "a.yml", "1");
  struct Case {
    const char* doc;
    const char* message;
  } cases[] = {
      {"!import",
       "!import takes a file path (`!import signals/breakout.yml`) or an object (`!import { path: …, "
       "params: { … } }`), got null"},
      {"!import [a.yml]",
       "!import takes a file path (`!import signals/breakout.yml`) or an object (`!import { path: "
       "…, params: { … } }`), got [\"a.yml\"]"},
      {"!import { path: a.yml, extra: 1 }",
       "!import object form only recognises `path` and `params`, got unknown key `extra`"},
      {"!import { params: {} }",
       "!import object form needs a string `path` field (`!import { path: signals/breakout.yml, params: { … } }`)"},
      {"!import { path: 3, zzz: 1 }",
       "!import object form needs a string `path` field (`!import { path: signals/breakout.yml, params: { … } }`)"},
      {"!import { path: a.yml, params: [1] }", "!import `params` must be a mapping of NAME: value, got [1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(load(c.doc)), c.message) << c.doc;
  // a mapping that holds "import" beside another key is an ordinary mapping
  EXPECT_EQ(loaded("{ import: a.yml, other: 1 }"), R"({"import":"a.yml","other":1})");
}

TEST_F(ImportsTree, Cycles) {
  write(root_ / "a.yml", "!import b.yml");
  write(root_ / "b.yml", "[!import c.yml]");
  write(root_ / "c.yml", "{ k: !import a.yml }");
  EXPECT_EQ(failure(load("!import a.yml")),
            "!import cycle: " + at("a.yml") + " -> " + at("b.yml") + " -> " + at("c.yml") + " -> " + at("a.yml"));
  // the top-level document is not on the stack: its own file is read once more
  write(root_ / "p.yml", "!import q.yml");
  write(root_ / "q.yml", "!import p.yml");
  EXPECT_EQ(failure(load("!import q.yml")),
            "!import cycle: " + at("q.yml") + " -> " + at("p.yml") + " -> " + at("q.yml"));
  write(root_ / "self.yml", "!import self.yml");
  EXPECT_EQ(failure(load("!import self.yml")), "!import cycle: " + at("self.yml") + " -> " + at("self.yml"));
}

TEST_F(ImportsTree, ConfinedToTheRoot) {
  write(top_ / "outside/x.yml", "secret");
  write(top_ / "rootx/y.yml", "sibling");
  fs::create_symlink(top_ / "outside/x.yml", root_ / "link.yml");
  const std::string outside = (top_ / "outside/x.yml").string();
  const std::string root = root_.string();
  EXPECT_EQ(failure(load("!import ../outside/x.yml")),
            "!import ../outside/x.yml: `" + outside + "` is outside the import root `" + root + "`");
  EXPECT_EQ(failure(load("!import link.yml")),
            "!import link.yml: `" + outside + "` is outside the import root `" + root + "`");
  EXPECT_EQ(failure(load("!import " + outside)),
            "!import " + outside + ": `" + outside + "` is outside the import root `" + root + "`");
  // a sibling whose name begins with the root's name is outside
  EXPECT_EQ(failure(load("!import ../rootx/y.yml")), "!import ../rootx/y.yml: `" + (top_ / "rootx/y.yml").string() +
                                                         "` is outside the import root `" + root + "`");
  // a base directory outside the root: relative imports fail unless they lead back in
  write(root_ / "in.yml", "inside");
  auto from_outside = [&](const std::string& text) {
    return kavora::spec::load_value_pre_params(text, (top_ / "outside").string(), root, "(top)");
  };
  EXPECT_NE(failure(from_outside("!import x.yml")).find("is outside the import root"), std::string::npos);
  EXPECT_EQ(compact(*from_outside("!import ../root/in.yml")), R"("inside")");
}

TEST_F(ImportsTree, LinkSwappedBeforeOpenIsJudgedByTheFileOpened) {
  write(root_ / "real.yml", "inside");
  write(top_ / "outside/x.yml", "secret");
  fs::create_symlink(root_ / "real.yml", root_ / "swap.yml");
  // the hook runs after canonicalisation, with the canonical path of the link's target
  imports::testing::set_before_open([&](const fs::path& canonical) {
    ASSERT_EQ(canonical, root_ / "real.yml");
    fs::remove(root_ / "real.yml");
    fs::create_symlink(top_ / "outside/x.yml", root_ / "real.yml");
  });
  EXPECT_EQ(failure(load("!import swap.yml")), "!import swap.yml: `" + (top_ / "outside/x.yml").string() +
                                                   "` is outside the import root `" + root_.string() + "`");
}

TEST_F(ImportsTree, ReadingAndParsingFailures) {
  const std::string missing = (root_ / "nope.yml").string();
  EXPECT_EQ(failure(load("!import nope.yml")),
            "!import nope.yml: reading `" + missing + "`: No such file or directory (os error 2)");
  EXPECT_EQ(failure(load("!import lib")), "!import lib: reading `" + at("lib") + "`: Is a directory (os error 21)");
  write(root_ / "bad.yml", "a: \xff\n");
  EXPECT_EQ(failure(load("!import bad.yml")),
            "!import bad.yml: reading `" + at("bad.yml") + "`: stream did not contain valid UTF-8");
  write(root_ / "broken.yml", "a: [1,\n");
  const std::string parse = failure(load("!import broken.yml"));
  EXPECT_EQ(parse.rfind("!import broken.yml: parsing `" + at("broken.yml") + "`: " + at("broken.yml") + ":", 0), 0u)
      << parse;
  // over 16 MiB: refused from its size, before it is read
  {
    std::ofstream big(root_ / "big.yml", std::ios::binary);
    big.seekp((16 << 20));
    big.put('\n');
  }
  EXPECT_EQ(failure(load("!import big.yml")), "!import big.yml: reading `" + at("big.yml") +
                                                  "`: the file holds 16777217 bytes; an imported document may hold "
                                                  "at most 16777216 (16 MiB)");
  // an import root that does not exist
  write(root_ / "a.yml", "1");
  auto r = kavora::spec::load_value_pre_params("!import a.yml", root_.string(), (top_ / "gone").string(), "(top)");
  EXPECT_EQ(failure(r), "!import a.yml: resolving import root `" + (top_ / "gone").string() +
                            "`: No such file or directory (os error 2)");
  const std::string nul("a\0b", 3);
  imports::ImportStack stack;
  EXPECT_EQ(failure(imports::load({nul, std::nullopt}, root_, root_, stack, 0)),
            "!import " + nul + ": reading `" + (root_ / nul).string() +
                "`: file name contained an unexpected NUL byte");
}

// Files that are not regular files are refused at once, never read: a FIFO
// (no writer, so a blocking open or read would wait for ever) and device
// files, reached through a root that admits them or a link.
TEST_F(ImportsTree, FifosAndDevicesAreRefused) {
  ASSERT_EQ(::mkfifo((root_ / "pipe.yml").c_str(), 0600), 0);
  EXPECT_EQ(failure(load("!import pipe.yml")),
            "!import pipe.yml: reading `" + at("pipe.yml") + "`: not a regular file");
  for (const char* dev : {"/dev/zero", "/dev/null", "/dev/urandom"}) {
    auto r = kavora::spec::load_value_pre_params(std::string("!import ") + dev, "/", "/", "(top)");
    EXPECT_EQ(failure(r), std::string("!import ") + dev + ": reading `" + dev + "`: not a regular file");
  }
  fs::create_symlink("/dev/zero", root_ / "zero.yml");
  EXPECT_EQ(failure(load("!import zero.yml")),
            "!import zero.yml: `/dev/zero` is outside the import root `" + root_.string() + "`");
}

// A list nested `levels` deep around `inner`.
std::string nested(int levels, const std::string& inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + inner +
         std::string(static_cast<std::size_t>(levels), ']');
}

std::string fmt_chain(int i) { return "c" + std::to_string(i) + ".yml"; }

TEST_F(ImportsTree, ComposedNesting) {
  // each file alone is within the reader's limit; together 257 levels
  write(root_ / "deep.yml", nested(200, "1"));
  EXPECT_TRUE(load(nested(56, "!import deep.yml")).ok());
  const std::string nesting = failure(load(nested(57, "!import deep.yml")));
  EXPECT_EQ(nesting.rfind("!import: the composed document nests more than 256 levels deep. Each file is bounded", 0),
            0u)
      << nesting;
  // values that an import's parameters put in count at the depth they land
  write(root_ / "holder.yml", nested(200, "!param P"));
  EXPECT_FALSE(load("!import { path: holder.yml, params: { P: " + nested(60, "1") + " } }").ok());
  EXPECT_TRUE(load("!import { path: holder.yml, params: { P: " + nested(50, "1") + " } }").ok());
  // a chain of files that adds no depth is still bounded
  for (int i = 0; i < 260; ++i) write(root_ / fmt_chain(i), "!import " + fmt_chain(i + 1));
  write(root_ / fmt_chain(260), "end");
  EXPECT_EQ(failure(load("!import " + fmt_chain(0))).rfind("!import: the composed document nests more than 256", 0),
            0u);
}

TEST_F(ImportsTree, DoublingChainStopsAtTheBudget) {
  // every file holds 1000 numbers and imports the next one twice: 2^k copies at level k
  std::string numbers = "[";
  for (int i = 0; i < 1000; ++i) numbers += (i ? ",0" : "0");
  numbers += "]";
  for (int i = 0; i < 30; ++i)
    write(root_ / ("d" + std::to_string(i) + ".yml"),
          "[" + numbers + ", !import d" + std::to_string(i + 1) + ".yml, !import d" + std::to_string(i + 1) + ".yml]");
  write(root_ / "d30.yml", "0");
  EXPECT_EQ(failure(load("!import d0.yml")),
            "!import: the composed document holds more than 1000000 values — an import chain that repeats itself "
            "grows without bound; flatten the import chain.");
  // parameters that double at every level are stopped the same way
  write(root_ / "p.yml", "[!param P, !param P]");
  std::string doc = "1";
  for (int i = 0; i < 25; ++i) doc = "!import { path: p.yml, params: { P: " + doc + " } }";
  EXPECT_NE(failure(load(doc)).find("holds more than 1000000 values"), std::string::npos);
}

// One load parses a file once and reuses its tree for every import of it,
// unless the file is no longer the same one: rewritten between two of its
// imports, it is read again.
TEST_F(ImportsTree, EachFileParsedOncePerLoadUnlessItChanged) {
  write(root_ / "leaf.yml", "one");
  int opened = 0;
  imports::testing::set_before_open([&](const fs::path& p) {
    if (p.filename() == "leaf.yml" && ++opened == 3) write(p, "three, changed");
  });
  EXPECT_EQ(loaded("[!import leaf.yml, !import leaf.yml, !import leaf.yml]"), R"(["one","one","three, changed"])");
  EXPECT_EQ(opened, 3);
}

// The bytes every import splices in, read or reused, count against the
// load's byte budget.
TEST_F(ImportsTree, ByteBudget) {
  write(root_ / "ten.yml", "123456789\n");  // 10 bytes
  const std::string over =
      "!import ten.yml: the files this document imports hold more than 25 bytes in all (the import byte budget of one "
      "load; a file imported again counts again) — an import chain that fans out grows without bound; flatten the "
      "import chain.";
  auto tree = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(Json::object({{"import", "ten.yml"}}));
    return list;
  };
  auto two = imports::resolve(tree(2), root_, root_, 25);
  ASSERT_TRUE(two.ok()) << two.error().render();
  EXPECT_EQ(compact(*two), "[123456789,123456789]");
  auto three = imports::resolve(tree(3), root_, root_, 25);
  ASSERT_FALSE(three.ok());
  EXPECT_EQ(three.error().render(), over);
  EXPECT_EQ(imports::ImportStack::kDefaultImportByteBudget, 64u << 20);
}

TEST(ImportsWalk, NestingWithoutImports) {
  const auto deep = [](int levels) { return params_fx::js(nested(levels, "1")); };
  EXPECT_TRUE(imports::resolve(deep(256), ".", ".").ok());
  EXPECT_EQ(
      failure(imports::resolve(deep(257), ".", ".")).rfind("!import: the composed document nests more than 256", 0),
      0u);
}

TEST(ImportsRefuse, AnyImportAnywhere) {
  EXPECT_FALSE(imports::refuse(params_fx::js(R"({"import":"a.yml","other":1})")));
  const auto r = imports::refuse(params_fx::js(R"([1,2,{"import":"a.yml"}])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->render(), "!import is disabled for this caller (no `base_dir`/filesystem access was granted)");
  EXPECT_EQ(failure(kavora::spec::load_value_no_imports("a: !import x.yml", {}, "(inline)")), r->render());
  auto loaded = kavora::spec::load_value_no_imports("a: !param { key: K, default: 1 }", {}, "(inline)");
  EXPECT_EQ(compact(*loaded), R"({"a":1})");
}

TEST_F(ImportsTree, PickedSymbols) {
  write(
      root_ / "sig.yml",
      "!gt { lhs: !close { source: !pick { symbol: ETH } }, rhs: !close { source: !pick { symbol: !param OTHER } } }");
  kavora::spec::params::ParamMap given{{"OTHER", Json("ADA")}};
  auto r = kavora::spec::reads::picked_symbols_of("root: !pick { symbol: BTC }\nentry: !import sig.yml", "(top)",
                                                  root_.string(), root_.string(), given);
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(*r, (kavora::spec::reads::SymbolSet{"ADA", "ETH"}));
  EXPECT_EQ(failure(kavora::spec::reads::picked_symbols_of_no_imports("entry: !import sig.yml", "(top)", given)),
            "!import is disabled for this caller (no `base_dir`/filesystem access was granted)");
}

}  // namespace
