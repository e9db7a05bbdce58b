/*
 * Owns an embedded strategy document behind a small interface and reads one through a process-wide
 * function pointer, which starts as keep_value and can be swapped by install_reader.
 */
#include "spec/expr/strategy_ref.hpp"

#include <atomic>

namespace kavora::spec {

namespace {

Result<AnyStrategyRef> keep_value(YamlValue value) {
  return AnyStrategyRef(std::make_unique<KeptStrategyValue>(std::move(value)));
}

std::atomic<AnyStrategyRef::Reader> g_reader{&keep_value};

}  // namespace

AnyStrategyRef::AnyStrategyRef(std::unique_ptr<Document> doc) : doc_(std::move(doc)) {
  if (!doc_) stop("an embedded strategy needs a document");
}

// The source must still hold its document; a moved-from ref has none to clone.
AnyStrategyRef::AnyStrategyRef(const AnyStrategyRef& o) : doc_(o.doc_->clone()) {}

AnyStrategyRef& AnyStrategyRef::operator=(const AnyStrategyRef& o) {
  if (this != &o) doc_ = o.doc_->clone();
  return *this;
}

Result<AnyStrategyRef> AnyStrategyRef::try_from(YamlValue value) {
  return g_reader.load(std::memory_order_acquire)(std::move(value));
}

void AnyStrategyRef::install_reader(Reader reader) noexcept {
  // Release pairs with the acquire in try_from, so a thread that sees the new reader also sees
  // what was written before it was installed.
  g_reader.store(reader ? reader : &keep_value, std::memory_order_release);
}

std::string KeptStrategyValue::debug() const { return "AnyStrategyRef(" + yaml_debug(value_) + ")"; }

}  // namespace kavora::spec
