#pragma once
// A small document kind for exercising the check pass without the real
// document kinds: a single-like mapping of `root` (the traded series),
// `enter`, `exit` (Bool expressions, `enter` required) and `sizing` (a Real
// expression), trial-built with the chain builder. Registered nowhere: the
// tests and the testing module hand it to check_value themselves.
#include <memory>

#include "spec/check/check.hpp"

namespace kavora::spec::check {

// The probe's readers (kind: single, so it receives the default root).
std::shared_ptr<const KindReader> probe_kind_reader();

}  // namespace kavora::spec::check
