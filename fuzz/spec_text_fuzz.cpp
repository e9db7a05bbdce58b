// Fuzz target: any bytes through the text front (YAML reader, limits, tree
// conversion) and then the expression reader. Whatever the text, the result
// is a tree or an error value; a tree holds only finite numbers and is
// written without failing. The YAML value and the tree are then read as an
// expression, plainly and with the check-mode flag set: a node or a message,
// never a crash.
//
// Built for libFuzzer (scripts/fuzz.sh) it is a fuzzer; built plainly it
// replays the files and directories it is given, so the seed corpus of
// hostile texts runs as a test under the sanitizers of the build.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "spec/expr/parse.hpp"
#include "spec/text/input.hpp"
#include "spec/undefined/observations.hpp"
#include "util/json.hpp"

namespace {

void read_expression(const kavora::spec::YamlValue& value, const kavora::Json* tree) {
  auto node = kavora::spec::NodeSpec::try_from(value);
  if (node) (void)node->debug();
  if (tree != nullptr) {
    auto from_tree = kavora::spec::expr::node_from_json(*tree);
    if (from_tree) (void)from_tree->debug();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = kavora::spec::input::parse_value_at(text, "fuzz");
  if (tree.ok()) {
    (void)kavora::json::compact(*tree);
  } else {
    (void)tree.error().render();
  }
  auto value = kavora::spec::input::parse_yaml_at(text, "fuzz");
  if (value.ok() != tree.ok() && value.ok()) {
    // The reader accepted what the conversion refused: a conversion error.
    (void)kavora::spec::yaml_debug(*value);
  }
  if (value.ok()) {
    read_expression(*value, tree.ok() ? &*tree : nullptr);
    {
      const kavora::spec::undefined::CheckModeGuard check;
      read_expression(*value, tree.ok() ? &*tree : nullptr);
    }
  }
  return 0;
}

#ifndef KAVORA_LIBFUZZER
namespace {

int replay(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0, files = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) failures += replay(e.path()), ++files;
    } else {
      failures += replay(p), ++files;
    }
  }
  std::printf("replayed %d inputs\n", files);
  return failures == 0 && files > 0 ? 0 : 1;
}
#endif
