#include "spec/load/reads.hpp"

namespace kavora::spec::reads {

void collect_field(const Json& tree, std::string_view field, bool skip_roots, SymbolSet& out) {
  if (tree.is_array()) {
    for (const auto& e : tree) collect_field(e, field, skip_roots, out);
    return;
  }
  if (!tree.is_object()) return;
  if (auto pick = tree.find("pick"); pick != tree.end() && pick->is_object()) {
    if (auto f = pick->find(field); f != pick->end() && f->is_string()) out.insert(f->get<std::string>());
  }
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (skip_roots && (it.key() == "root" || it.key() == "left" || it.key() == "right")) continue;
    collect_field(it.value(), field, skip_roots, out);
  }
}

}  // namespace kavora::spec::reads
