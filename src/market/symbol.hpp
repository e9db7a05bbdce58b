#pragma once
// Asset names and stream ids: shared immutable texts.
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "market/frequency.hpp"
#include "util/hash.hpp"

namespace kavora::market {

// Equal texts share one object while any symbol holds it (symbols are
// interned), so equal symbols compare by identity; order is still by text.
class Symbol {
 public:
  Symbol() : Symbol(std::string_view{}) {}
  explicit Symbol(std::string_view text) : hash_(hash_of(text)), text_(intern(text, hash_)) {}
  explicit Symbol(std::string&& text) : Symbol(std::string_view(text)) {}
  explicit Symbol(const char* text) : Symbol(std::string_view(text)) {}

  // The cached hash a symbol with this text carries: FxHasher over its bytes.
  static std::uint64_t hash_of(std::string_view text) noexcept { return hash::fx_bytes(text); }

  const std::string& text() const noexcept { return *text_; }
  std::string_view view() const noexcept { return *text_; }
  std::uint64_t cached_hash() const noexcept { return hash_; }
  // The hash a map keyed by symbols sees under FxHasher: text bytes, then
  // 0xff; the text's part is the cached hash, so this is one step.
  std::uint64_t map_hash() const noexcept {
    hash::FxHasher h(hash_);
    h.write_u64(0xff);
    return h.finish();
  }

  // One shared text is equal at once; the texts are compared out of line.
  [[gnu::always_inline]] friend bool operator==(const Symbol& a, const Symbol& b) noexcept {
    return a.text_ == b.text_ || (a.hash_ == b.hash_ && same_text(*a.text_, *b.text_));
  }
  // Text order (bytes as unsigned, then length); one shared text is equal
  // at once, and a short text is compared in place.
  friend std::strong_ordering operator<=>(const Symbol& a, const Symbol& b) noexcept {
    if (a.text_ == b.text_) return std::strong_ordering::equal;
    const std::string& x = *a.text_;
    const std::string& y = *b.text_;
    const std::size_t n = x.size() < y.size() ? x.size() : y.size();
    if (n > 16) return x.compare(y) <=> 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(x[i]), d = static_cast<unsigned char>(y[i]);
      if (c != d) return c <=> d;
    }
    return x.size() <=> y.size();
  }

  std::string debug() const;  // "BTCUSDT" in double quotes

 private:
  // The live shared text equal to `text` (`hash` its hash_of), made when none is.
  static std::shared_ptr<const std::string> intern(std::string_view text, std::uint64_t hash);
  static bool same_text(const std::string& a, const std::string& b) noexcept;

  std::uint64_t hash_;
  std::shared_ptr<const std::string> text_;
};

inline Symbol symbol(std::string_view text) { return Symbol(text); }

class StreamId {
 public:
  StreamId() : text_(std::make_shared<const std::string>()) {}
  explicit StreamId(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}
  explicit StreamId(const Frequency& f) : text_(std::make_shared<const std::string>(f.as_token())) {}

  const std::string& text() const noexcept { return *text_; }
  friend bool operator==(const StreamId& a, const StreamId& b) noexcept {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }
  friend std::strong_ordering operator<=>(const StreamId& a, const StreamId& b) noexcept {
    return a.text_->compare(*b.text_) <=> 0;
  }
  std::string debug() const;  // StreamId("1h")

 private:
  std::shared_ptr<const std::string> text_;
};

struct SymbolFxHash {
  std::size_t operator()(const Symbol& s) const noexcept { return s.map_hash(); }
};

}  // namespace kavora::market

// Display is the text itself, honouring width and alignment ("{:>8}").
template <>
struct fmt::formatter<kavora::market::Symbol> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kavora::market::Symbol& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};

template <>
struct std::hash<kavora::market::Symbol> {
  std::size_t operator()(const kavora::market::Symbol& s) const noexcept { return std::hash<std::string>{}(s.text()); }
};
