#pragma once
// The document kinds' readers for the check pass: a single document is read
// as a strategy reference (inline or preset) with the hole-tolerant readers
// and trial-built as a StrategySpec.
#include <memory>

#include "spec/check/check.hpp"

namespace kavora::spec {

// The single kind's readers.
std::shared_ptr<const check::KindReader> single_kind_reader();
// Registers every document kind built so far with the check pass.
void register_document_readers();

}  // namespace kavora::spec
