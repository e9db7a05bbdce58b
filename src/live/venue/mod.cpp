/*
 * Builds the text that goes into venue requests and reads numbers and members back out of replies.
 * On the way out, with_query and join_url make the URL, while decimal_text and next_client_id
 * write figures and order ids; on the way in, json_member finds a value and parse_num reads it.
 * The readers answer unusable input with an empty optional or a null pointer. The tag and counter
 * behind next_client_id are the only state kept between calls.
 */
#include "live/venue/mod.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "live/live_error.hpp"
#include "net/text.hpp"

namespace kavora::live {

std::string LiveError::display() const {
  switch (kind) {
    case Kind::Network: return "network error: " + text;
    case Kind::Http: return fmt::format("http {}: {}", status, text);
    case Kind::Decode: return "decode error: " + text;
  }
  // Reached by a kind without a case above, which shows its text with no prefix.
  return text;
}

std::string with_query(std::string_view path, const Pairs& pairs) {
  std::string out(path);
  if (pairs.empty()) return out;
  out += '?';
  out += net::encode_pairs(pairs);
  return out;
}

std::size_t decimals_of(std::string_view step) {
  const std::size_t dot = step.find('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view frac = step.substr(dot + 1);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  // For "0.0100" the fraction "0100" is cut to "01", so the count is 2; "1.000" leaves nothing and
  // gives 0.
  return frac.size();
}

namespace {

// Folds only a, and only ASCII letters, so b must be given in lower case.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> parse_num_text(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  bool neg = false;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) return neg ? -INFINITY : INFINITY;
  if (ieq(body, "nan")) return neg ? -NAN : NAN;
  // digits [. digits] [e [sign] digits], at least one digit in the mantissa
  std::size_t i = 0, mant = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mant;
  }
  // The count covers both sides of the point, so "5." and ".5" pass while "." and "e5" do not.
  if (mant == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes no leading "+"; the grammar was checked above.
  double v = 0.0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // from_chars leaves v untouched when the result is out of range, so the value has to come from
  // strtod: "1e999" becomes infinity here.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow to infinity, underflow to zero, as a float parser does.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign was cut off at the start, so it is put back here for both ways of reading, and "-0"
  // keeps its negative zero.
  return neg ? -v : v;
}

std::optional<double> parse_num(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_num_text(v.get_ref<const std::string&>());
  return std::nullopt;
}

std::string decimal_text(double value, std::size_t digits) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  const int precision = static_cast<int>(digits > 65535 ? 65535 : digits);
  // The largest finite double has 309 digits before the point; with a sign and the point that is
  // 311, so 330 bytes beyond the precision always hold the text.
  std::string buf(static_cast<std::size_t>(precision) + 330, '\0');
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, precision);
  buf.resize(static_cast<std::size_t>(r.ptr - buf.data()));
  return buf;
}

namespace {

std::string base36(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // The body runs once even for 0, which therefore gives "0" and not an empty text.
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

std::string process_tag() {
  std::uint64_t r = 0;
  try {
    std::random_device dev;  // the OS random source
    r = (static_cast<std::uint64_t>(dev()) << 32) ^ dev();
  } catch (...) {
    // Opening or reading the random device can throw; the clock's tick count then seeds the tag.
    r = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // The remainder is below 36^4 = 1679616 and so has at most four base-36 digits; shorter ones are
  // padded below.
  std::string tag = base36(r % (36ULL * 36 * 36 * 36));
  while (tag.size() < 4) tag.insert(tag.begin(), '0');
  return tag;
}

}  // namespace

std::string next_client_id() {
  static const std::string tag = process_tag();
  static std::atomic<std::uint64_t> counter{0};
  // Relaxed order is enough: fetch_add alone gives each caller a different number, and no other
  // data is published through the counter.
  return "kavora" + tag + base36(counter.fetch_add(1, std::memory_order_relaxed));
}

std::string join_url(std::string_view base_url, std::string_view path_and_query) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  out += path_and_query;
  return out;
}

const Json* json_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  // The pointer leads into obj, so it must not outlive obj or a change to that member.
  return it == obj.end() ? nullptr : &*it;
}

const std::string* json_text(const Json& obj, const char* key) {
  const Json* v = json_member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool printable_credential(std::string_view s) noexcept {
  for (const char ch : s) {
    // Where char is signed, a UTF-8 byte above 0x7F would be negative and fail the test below as a
    // control byte.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace kavora::live
