#pragma once
// The document kinds' readers for the check pass: a single document is read
// as a strategy reference (inline or preset) with the hole-tolerant readers
// and trial-built as a StrategySpec.
#include <memory>

#include "spec/check/check.hpp"

namespace kavora::spec {

class StrategySpec;

// A document the check pass read, held for its trial build (against an
// empty schema, no costs, an initial equity of 100000.0).
check::ReadResult checked_document(StrategySpec doc);

// The single kind's readers.
std::shared_ptr<const check::KindReader> single_kind_reader();
// Registers every document kind built so far with the check pass.
void register_document_readers();

}  // namespace kavora::spec
