#pragma once
// The few Unicode properties the engine needs (trimming, letters).
#include <cstdint>
#include <string_view>

namespace kavora::unicode {

// Decodes one UTF-8 code point at s[i], advancing i; invalid bytes decode as
// U+FFFD one byte at a time.
char32_t decode(std::string_view s, std::size_t& i) noexcept;

bool is_white_space(char32_t c) noexcept;   // the White_Space property
bool is_alphabetic(char32_t c) noexcept;    // the Alphabetic property

// s without leading and trailing White_Space characters.
std::string_view trim(std::string_view s) noexcept;

}  // namespace kavora::unicode
