#include "market/symbol.hpp"

#include "market/selector.hpp"
#include "util/text.hpp"

namespace kavora::market {

std::string Symbol::debug() const { return text::debug_str(*text_); }
std::string StreamId::debug() const { return "StreamId(" + text::debug_str(*text_) + ")"; }

std::string Selector::debug() const {
  std::string out = "Selector { symbol: ";
  out += symbol ? text::some(symbol->debug()) : "None";
  out += ", stream: ";
  out += stream ? text::some(stream->debug()) : "None";
  out += " }";
  return out;
}

}  // namespace kavora::market
