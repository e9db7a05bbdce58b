#pragma once
// The few Unicode properties the engine needs (trimming, letters, the
// printable test of the debug string form).
#include <cstdint>
#include <string_view>

namespace kavora::unicode {

// Decodes one UTF-8 code point at s[i], advancing i. A byte that does not
// start a well-formed sequence (a stray continuation byte, an overlong form,
// a surrogate, a value above U+10FFFF, a truncated sequence) decodes as
// U+FFFD and advances one byte; `valid` tells the two apart.
char32_t decode(std::string_view s, std::size_t& i, bool& valid) noexcept;
char32_t decode(std::string_view s, std::size_t& i) noexcept;

bool is_white_space(char32_t c) noexcept;      // the White_Space property
bool is_alphabetic(char32_t c) noexcept;       // the Alphabetic property
bool is_grapheme_extend(char32_t c) noexcept;  // the Grapheme_Extend property
// Shown as itself by the debug string form: everything except controls,
// format characters, surrogates, private use, unassigned code points and
// separators other than U+0020.
bool is_printable(char32_t c) noexcept;

// s without leading and trailing White_Space characters.
std::string_view trim(std::string_view s) noexcept;

}  // namespace kavora::unicode
