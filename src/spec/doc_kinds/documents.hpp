#pragma once
// The pairs, basket, multi-asset and portfolio kinds at the document level: each read
// document held as a KindDocument (built afresh into its runnable wrapper
// for every run), and each kind's readers for the check pass.
#include <memory>

#include "spec/check/check.hpp"
#include "spec/root/document_kind.hpp"
#include "spec/shape/shape.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec {

// A pairs, basket, multi-asset or portfolio document in tree form read by its kind's
// JSON reader; the reader's message unchanged otherwise.
Result<std::unique_ptr<KindDocument>> read_many_symbol_document(const Json& tree, DocumentKind kind);

// The check-pass readers of the four kinds.
std::shared_ptr<const check::KindReader> pairs_kind_reader();
std::shared_ptr<const check::KindReader> basket_kind_reader();
std::shared_ptr<const check::KindReader> multi_kind_reader();
std::shared_ptr<const check::KindReader> portfolio_kind_reader();
// Registers the four with the check pass.
void register_many_symbol_readers();

}  // namespace kavora::spec
