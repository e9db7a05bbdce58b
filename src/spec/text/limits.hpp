#pragma once
// What the YAML front accepts at most. Hostile text (an alias bomb, a deeply
// nested document) is refused with a positioned error before it can use up
// memory or stack.
#include <cstdint>

namespace kavora::spec::limits {

// Levels of nesting: every sequence, mapping and tag is one level.
inline constexpr int kMaxDepth = 256;
// Values in the document after alias expansion (every scalar, sequence and
// mapping counts one; an alias counts the values it copies).
inline constexpr std::uint64_t kMaxValues = 1'000'000;
// Scalar and tag text that anchors and aliases copy, in bytes (so one long
// string aliased many times cannot stand for gigabytes).
inline constexpr std::uint64_t kMaxAliasBytes = 16u << 20;
// An imported file, in bytes; a larger one is refused before it is read.
inline constexpr std::uint64_t kMaxImportBytes = 16u << 20;

}  // namespace kavora::spec::limits
