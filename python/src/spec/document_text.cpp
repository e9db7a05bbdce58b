/*
 * Turns the raw call arguments into a parsed document tree, its parameters and its kind. Argument
 * types are checked first, then the parameters are extracted, then the text is read, and the kind
 * is settled last because detecting it needs the finished tree. Failures in the text surface as
 * SpecError, an unknown kind word as ValueError.
 */
#include "spec/document_text.hpp"

#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "errors/exceptions.hpp"
#include "spec/load/imports.hpp"
#include "spec/load/loaders.hpp"
#include "spec/params_arg.hpp"
#include "spec/shape/shape.hpp"
#include "spec/text/input.hpp"

namespace kavora::py::spec {

namespace document_text_detail {

// Stands where a file path would, as the source name both readers are given.
constexpr std::string_view kSource = "(inline)";

// None counts as absent.
std::optional<std::string_view> optional_str(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return std::nullopt;
  return bind::to_str(obj, name);
}

}  // namespace document_text_detail

kavora::spec::DocumentKind kind_of(std::string_view word) {
  auto kind = kavora::spec::kind_from_word(word);
  if (!kind)
    bind::raise_value_error(
        fmt::format("unknown strategy kind `{}` (expected auto/single/pairs/basket/multi/portfolio)", word));
  return *kind;
}

DocumentText read_document_text(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using document_text_detail::optional_str;
  // Built on each call because the function name varies between callers.
  const bind::Params<6> sig{name, {"text", "params", "base_dir", "kind", "imports", "import_root"}, 1, 1};
  auto a = sig.fast(args, nargs, kwnames);
  const std::string_view text = bind::to_str(a[0], "text");
  const std::optional<std::string_view> base_arg = optional_str(a[2], "base_dir");
  const std::string_view kind = a[3] ? bind::to_str(a[3], "kind") : std::string_view("auto");
  const bool imports = a[4] ? bind::to_bool(a[4], "imports") : true;
  const std::optional<std::string_view> root_arg = optional_str(a[5], "import_root");

  // The kind here is a placeholder, overwritten before the return.
  DocumentText out{extract_params(a[1]), Json(), kavora::spec::DocumentKind::Single};
  const std::string base_dir(base_arg.value_or("."));
  // Without an `import_root` the base directory serves as the root; with neither given both are
  // ".".
  const std::string import_root(root_arg ? *root_arg : std::string_view(base_dir));

  Result<Json, kavora::spec::Error> tree = Json();
  if (imports) {
    tree = kavora::spec::load_value_pre_params(text, base_dir, import_root, document_text_detail::kSource);
  } else {
    // With imports off the text is still parsed in full, and the tree is then refused if it
    // contains an import.
    tree = kavora::spec::input::parse_value_at(text, document_text_detail::kSource);
    if (tree) {
      if (auto refused = kavora::spec::imports::refuse(*tree)) tree = Err{std::move(*refused)};
    }
  }
  // Failures of both branches meet here and share one prefix.
  if (!tree) throw errors::spec_failure("loading strategy: " + tree.error().render());
  out.tree = std::move(*tree);
  // "auto" is handled here and never reaches `kind_of`. A misspelt kind is reported only once the
  // text has loaded.
  out.kind = kind == "auto" ? kavora::spec::detect_kind(out.tree) : kind_of(kind);
  return out;
}

}  // namespace kavora::py::spec
