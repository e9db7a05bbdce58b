/*
 * Turns JSON text into rows of cells or a DOM, and single cells into numbers. `read_row_page`
 * checks the nesting depth, then lets nlohmann's SAX parser drive a `PageHandler`, which fills a
 * reused cell buffer and calls the sink once per page element until the sink reports an error.
 * `read_enveloped_rows` puts an `EnvelopeRowsHandler` in front, which sends events inside a
 * matching array to the page handler and the others to a DOM builder. Rows reach the sink while
 * the parse is still running, so a caller has to look at `json_error` before it relies on what the
 * sink collected.
 */
#include "sources/rows.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "net/text.hpp"
#include "util/json_depth.hpp"
#include "util/text.hpp"

namespace kavora::sources {

// Integers beyond 2^53 may be rounded by the conversion. Kinds that are not numbers give 0.0,
// which can't be told from a real zero, so callers test `is_number()` first, as `parse_num_str`
// does.
double Cell::number() const noexcept {
  switch (kind) {
    case Kind::Int: return static_cast<double>(i);
    case Kind::Uint: return static_cast<double>(u);
    case Kind::Float: return f;
    default: return 0.0;
  }
}

std::string Cell::compact() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return b ? "true" : "false";
    case Kind::Int: return json::compact(Json(i));
    case Kind::Uint: return json::compact(Json(u));
    case Kind::Float: return json::compact(Json(f));
    case Kind::String: return json::compact(Json(s));
    // `s` already holds compact JSON here; passing it through Json like a String would quote and
    // escape it again.
    case Kind::Nested: return s;
  }
  return {};
}

Cell Cell::of(const Json& j) {
  Cell c;
  if (j.is_boolean()) {
    c.kind = Kind::Bool;
    c.b = j.get<bool>();
  } else if (j.is_number_unsigned()) {
    // The unsigned test has to come before the integer one, because nlohmann's is_number_integer()
    // also accepts unsigned values. In the other order 2^63 would be stored in `i` as a negative
    // number.
    c.kind = Kind::Uint;
    c.u = j.get<std::uint64_t>();
  } else if (j.is_number_integer()) {
    c.kind = Kind::Int;
    c.i = j.get<std::int64_t>();
  } else if (j.is_number_float()) {
    c.kind = Kind::Float;
    c.f = j.get<double>();
  } else if (j.is_string()) {
    c.kind = Kind::String;
    c.s = j.get<std::string>();
  } else if (!j.is_null()) {
    c.kind = Kind::Nested;
    c.s = json::compact(j);
  }
  return c;
}

namespace {

// The SAX handler: depth 0 the page, depth 1 its elements, depth 2 a row's
// values; anything deeper (or an object) is built as a small DOM and kept as
// compact text.
class PageHandler {
 public:
  explicit PageHandler(RowSink& sink) : sink_(sink) {}

  bool null() {
    return scalar([](Cell& c) { c.kind = Cell::Kind::Null; });
  }
  bool boolean(bool v) {
    return scalar([v](Cell& c) {
      c.kind = Cell::Kind::Bool;
      c.b = v;
    });
  }
  bool number_integer(std::int64_t v) {
    return scalar([v](Cell& c) {
      c.kind = Cell::Kind::Int;
      c.i = v;
    });
  }
  bool number_unsigned(std::uint64_t v) {
    return scalar([v](Cell& c) {
      c.kind = Cell::Kind::Uint;
      c.u = v;
    });
  }
  bool number_float(double v, const std::string& s) {
    // Goes straight to the DOM builder, because the builder also wants the number's source text
    // and the nested branch of `scalar` forwards no floats.
    if (dom_) return dom_->number_float(v, s);
    return scalar([v](Cell& c) {
      c.kind = Cell::Kind::Float;
      c.f = v;
    });
  }
  bool string(std::string& v) {
    // As with floats, `scalar` has no nested case for strings, so leaving this line out would drop
    // them from the nested value.
    if (dom_) return dom_->string(v);
    return scalar([&v](Cell& c) {
      c.kind = Cell::Kind::String;
      c.s.assign(v);
    });
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t n) {
    if (depth_ == 0) {
      top_error_ = "invalid type: map, expected a sequence";
      return false;
    }
    // Must run before the depth grows: `open_nested` records the depth outside the container, and
    // `close_nested` compares against it after the matching decrement.
    open_nested();
    ++depth_;
    return dom_->start_object(n);
  }
  bool key(std::string& k) { return dom_->key(k); }
  bool end_object() {
    --depth_;
    dom_->end_object();
    close_nested();
    return true;
  }
  bool start_array(std::size_t n) {
    // At depth 0 the array is the page and at depth 1 a row; an array further in becomes part of a
    // nested value.
    if (depth_ >= 2 || dom_) {
      open_nested();
      ++depth_;
      return dom_->start_array(n);
    }
    ++depth_;
    if (depth_ == 2) n_ = 0;
    return true;
  }
  bool end_array() {
    --depth_;
    if (dom_) {
      dom_->end_array();
      close_nested();
      return true;
    }
    // In [[1,"2",[3]],4] the "]" of [3] returns to depth 2 and only adds a Nested cell. The row's
    // own "]" returns to depth 1 and emits three cells, the 4 is emitted by `scalar`, and the
    // page's "]" reaches depth 0 and emits nothing.
    if (depth_ == 1) emit(true);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    top_error_ = ex.what();
    return false;
  }

  PageOutcome finish(bool parsed) {
    // A stored message wins; the fixed text serves a failed parse that left none. The outcome is
    // moved out, so this is called once, after the parse.
    if (!parsed || top_error_) out_.json_error = top_error_ ? *top_error_ : std::string("not a JSON array");
    return std::move(out_);
  }

 private:
  template <class F>
  bool scalar(F&& set) {
    // Inside a nested value the setter fills a throwaway cell, whose kind then selects the DOM
    // builder's event. The row's cells stay untouched until the nested value closes.
    if (dom_) {
      Cell tmp;
      set(tmp);
      switch (tmp.kind) {
        case Cell::Kind::Null: return dom_->null();
        case Cell::Kind::Bool: return dom_->boolean(tmp.b);
        case Cell::Kind::Int: return dom_->number_integer(tmp.i);
        case Cell::Kind::Uint: return dom_->number_unsigned(tmp.u);
        default: return true;
      }
    }
    if (depth_ == 0) {
      Cell tmp;
      set(tmp);
      // A scalar at depth 0 is the whole document, such as a body of just 5. Returning false stops
      // the parser.
      top_error_ = "invalid type: " + describe(tmp) + ", expected a sequence";
      return false;
    }
    set(next_cell());
    // At depth 1 the value is itself a page element, so it is handed over at once as a row of one
    // cell. At depth 2 it waits for the row's closing bracket.
    if (depth_ == 1) emit(false);
    return true;
  }

  static std::string describe(const Cell& c) {
    switch (c.kind) {
      case Cell::Kind::Null: return json::describe(Json(nullptr));
      case Cell::Kind::Bool: return json::describe(Json(c.b));
      case Cell::Kind::Int: return json::describe(Json(c.i));
      case Cell::Kind::Uint: return json::describe(Json(c.u));
      case Cell::Kind::Float: return json::describe(Json(c.f));
      case Cell::Kind::String: return json::describe(Json(c.s));
      case Cell::Kind::Nested: return "sequence";
    }
    return {};
  }

  Cell& next_cell() {
    // The buffer grows to the widest row seen and is never shrunk. A reused cell keeps the old
    // values of its other fields (an Int cell may still hold an earlier text in `s`), so a reader
    // must go by `kind`.
    if (n_ == cells_.size()) cells_.emplace_back();
    return cells_[n_++];
  }

  void open_nested() {
    // Containers inside an open nested value find `dom_` set and change nothing here, so one
    // builder collects the whole value.
    if (!dom_) {
      nested_ = Json();
      dom_ = std::make_unique<nlohmann::detail::json_sax_dom_parser<Json>>(nested_, false);
      // For the object in [{"a":1}] this is 1. The depth rises to 2 inside it and falls back to 1
      // at its "}", where `close_nested` sees the match, stores the compact text as one cell and
      // emits it.
      nested_base_ = depth_;
      if (depth_ == 1) n_ = 0;  // an object as a page element
    }
  }
  void close_nested() {
    // An inner container has closed while the outermost one is still open; the builder is kept.
    if (depth_ != nested_base_) return;
    dom_.reset();
    Cell& c = next_cell();
    c.kind = Cell::Kind::Nested;
    c.s = json::compact(nested_);
    if (depth_ == 1) emit(false);
  }

  void emit(bool is_array) {
    ++out_.rows;
    // After the first error later rows are still counted but no longer decoded, and the parse goes
    // on so that a syntax error further down is still found.
    if (!out_.row_error) {
      // The view points into `cells_`, which the next row overwrites; a sink copies what it wants
      // to keep.
      if (auto err = sink_.row(RowView{is_array, std::span<const Cell>(cells_.data(), n_)}))
        out_.row_error = std::move(err);
    }
    n_ = 0;
  }

  RowSink& sink_;
  // Number of containers open at this event. It is back at 0 after a page's closing bracket, which
  // lets one handler read several pages of an envelope in turn.
  std::size_t depth_ = 0;
  std::vector<Cell> cells_;
  // Cells of `cells_` that belong to the current row; those beyond it are left over from earlier
  // rows.
  std::size_t n_ = 0;
  Json nested_;
  std::unique_ptr<nlohmann::detail::json_sax_dom_parser<Json>> dom_;
  std::size_t nested_base_ = 0;
  std::optional<std::string> top_error_;
  PageOutcome out_;
};

// Routes the events of a reply: arrays under the rows path to a page
// handler, the rest to a DOM builder, with repeated keys refused.
class EnvelopeRowsHandler {
 public:
  EnvelopeRowsHandler(std::span<const std::string_view> path, RowSink& sink, Json& root)
      : path_(path), sink_(sink), page_(sink), dom_(root, false) {}

  bool null() { return rows_ ? page_.null() : dom_.null(); }
  bool boolean(bool v) { return rows_ ? page_.boolean(v) : dom_.boolean(v); }
  bool number_integer(std::int64_t v) { return rows_ ? page_.number_integer(v) : dom_.number_integer(v); }
  bool number_unsigned(std::uint64_t v) { return rows_ ? page_.number_unsigned(v) : dom_.number_unsigned(v); }
  bool number_float(double v, const std::string& t) {
    return rows_ ? page_.number_float(v, t) : dom_.number_float(v, t);
  }
  bool string(std::string& v) { return rows_ ? page_.string(v) : dom_.string(v); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t n) {
    if (rows_) {
      ++rows_;
      return page_.start_object(n);
    }
    containers_.push_back(true);
    // One key list per open object, popped at its end, so the same key may appear in two different
    // objects but not twice in one.
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(std::string& k) {
    if (rows_) return page_.key(k);
    auto& seen = keys_.back();
    // The check is done here because the DOM builder would accept a repeated key and let the later
    // value replace the earlier one. Keys inside rows went to the page handler above and are not
    // compared.
    for (const std::string& s : seen) {
      if (s == k) {
        error_ = json::duplicate_field(k);
        return false;
      }
    }
    seen.push_back(k);
    return dom_.key(k);
  }
  bool end_object() {
    if (rows_) {
      --rows_;
      return page_.end_object();
    }
    containers_.pop_back();
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (rows_) {
      ++rows_;
      return page_.start_array(n);
    }
    if (at_rows_path()) {
      // The rows array counts as the first level and is not pushed on `containers_`, so its end is
      // noticed when `rows_` falls back to 0.
      rows_ = 1;
      row_keys_.push_back(keys_.back().back());
      // The key is a view of the last element of `row_keys_`, and a later push_back may move that
      // string. A sink that needs the key after the next page begins keeps its own copy.
      sink_.begin_rows(row_keys_.back());
      return page_.start_array(n);
    }
    containers_.push_back(false);
    return dom_.start_array(n);
  }
  bool end_array() {
    if (rows_) {
      --rows_;
      const bool ok = page_.end_array();
      // The DOM builder has seen the key but no value yet. The null completes the pair, and
      // without it the builder would have no value for that member.
      if (rows_ == 0) return ok && dom_.null();
      return ok;
    }
    containers_.pop_back();
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) error_ = ex.what();
    return false;
  }

  EnvelopeOutcome finish(bool parsed, Json&& root) {
    EnvelopeOutcome out;
    // Passing true keeps the page handler from adding its own "not a JSON array" text; a failed
    // parse is reported from here.
    PageOutcome page = page_.finish(true);
    if (!parsed || error_)
      out.json_error = error_ ? *error_ : std::string("not JSON");
    else if (page.json_error)
      out.json_error = std::move(page.json_error);
    out.row_error = std::move(page.row_error);
    out.rows = page.rows;
    out.rest = std::move(root);
    out.row_keys = std::move(row_keys_);
    return out;
  }

 private:
  // Directly inside objects only, one per path key, each key matching.
  bool at_rows_path() const {
    // An empty path matches nothing, so the whole reply goes to the DOM. With the path {"result",
    // "*"}, the array in {"result":{"A":[...]}} matches, as two objects are open and their current
    // keys are "result" and "A".
    if (path_.empty() || containers_.size() != path_.size()) return false;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      // Has to be settled before the keys are compared: arrays have no entry in `keys_`, so only
      // with objects all the way down do `keys_` and `path_` line up index by index.
      if (!containers_[i]) return false;
    }
    // keys_ holds one level per open object; the last key of each is the one being read.
    for (std::size_t i = 0; i < path_.size(); ++i)
      if (path_[i] != "*" && keys_[i].back() != path_[i]) return false;
    return true;
  }

  std::span<const std::string_view> path_;
  RowSink& sink_;
  PageHandler page_;
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<bool> containers_;  // true: object
  std::vector<std::vector<std::string>> keys_;
  std::vector<std::string> row_keys_;
  std::size_t rows_ = 0;  // nesting inside a rows array
  std::optional<std::string> error_;
};

class NoRowsSink final : public RowSink {
 public:
  std::optional<SourceError> row(const RowView&) override { return std::nullopt; }
};

locale_t c_locale() {
  // Created on first use and kept for the life of the process, as a function-local static
  // initialized once even with several threads.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// "{record} `{name}` = {quoted text}: {reason}"
SourceError bad_text(std::string_view record, std::string_view name, const std::string& text, const std::string& why) {
  return SourceError::decode(fmt::format("{} `{}` = {}: {}", record, name, text::debug_str(text), why));
}
SourceError bad_type(std::string_view record, std::string_view name, const Cell& value) {
  return SourceError::decode(fmt::format("{} `{}` has unexpected JSON type: {}", record, name, value.compact()));
}

}  // namespace

PageOutcome read_row_page(std::string_view body, RowSink& sink) {
  // The depth is checked on the text before the parser starts, so a body refused here has sent
  // nothing to the sink.
  if (auto deep = json::check_depth(body); !deep) {
    PageOutcome o;
    o.json_error = std::move(deep).error();
    return o;
  }
  PageHandler h(sink);
  bool parsed = false;
  try {
    // The final true is the parser's strict mode, which makes bytes after the JSON value an error.
    parsed = Json::sax_parse(body.begin(), body.end(), &h, nlohmann::detail::input_format_t::json, true);
  } catch (const Json::exception& e) {
    // The handler's own outcome is dropped here, so `rows` is 0 even if the sink has already
    // received some.
    PageOutcome o;
    o.json_error = e.what();
    return o;
  }
  return h.finish(parsed);
}

EnvelopeOutcome read_enveloped_rows(std::string_view body, std::span<const std::string_view> path, RowSink& sink) {
  if (auto deep = json::check_depth(body); !deep) {
    EnvelopeOutcome o;
    o.json_error = std::move(deep).error();
    return o;
  }
  Json root;
  EnvelopeRowsHandler h(path, sink, root);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(body.begin(), body.end(), &h, nlohmann::detail::input_format_t::json, true);
  } catch (const Json::exception& e) {
    EnvelopeOutcome o;
    o.json_error = e.what();
    return o;
  }
  return h.finish(parsed, std::move(root));
}

Result<Json> parse_reply(std::string_view body) {
  NoRowsSink none;
  // With an empty path no array is taken as rows, so the sink is there only to satisfy the
  // signature.
  EnvelopeOutcome o = read_enveloped_rows(body, {}, none);
  if (o.json_error) return fail(std::move(*o.json_error));
  return std::move(o.rest);
}

std::optional<SourceError> too_deep(std::string_view body, std::string_view what) {
  if (auto deep = json::check_depth(body); !deep)
    return SourceError::decode(fmt::format("{}: {}", what, std::move(deep).error()));
  return std::nullopt;
}

Result<double, std::string> parse_float_text(std::string_view text) {
  if (text.empty()) return Err(std::string("cannot parse float from empty string"));
  std::string_view t = text;
  bool neg = false;
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return Err(std::string("invalid float literal"));
  // from_chars would itself read a minus sign, "inf" and forms like "nan(1)". Texts not starting
  // with a digit or "." are therefore settled here, which also refuses a second sign as in "+-1".
  if (!((t.front() >= '0' && t.front() <= '9') || t.front() == '.')) {
    if (net::ascii_iequal(t, "inf") || net::ascii_iequal(t, "infinity"))
      return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (net::ascii_iequal(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
    return Err(std::string("invalid float literal"));
  }
  // From here the text starts with a digit or ".", so the decimal grammar of
  // from_chars is exactly the one wanted; it must take the whole text.
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // "1.5x" stops at the x and is refused. A lone "." matches nothing, leaves `end` at the start
  // and is refused too.
  if (end != t.data() + t.size()) return Err(std::string("invalid float literal"));
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: the C parser rounds to infinity or zero.
    const std::string copy(t);
    // strtod_l needs a terminated string, hence the copy, and the "C" locale keeps "." the decimal
    // point whatever the process has set. 1e400 becomes infinity.
    v = strtod_l(copy.c_str(), nullptr, c_locale());
  }
  // The sign was cut off before parsing and is put back last, so "-1e400" gives minus infinity and
  // "-0" gives -0.0.
  return neg ? -v : v;
}

Result<std::int64_t, std::string> parse_i64_text(std::string_view text) {
  if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
  std::string_view t = text;
  bool neg = false;
  if (t.front() == '+' || t.front() == '-') {
    neg = t.front() == '-';
    t.remove_prefix(1);
    if (t.empty()) return Err(std::string("invalid digit found in string"));
  }
  std::int64_t v = 0;
  bool overflow = false;
  for (const char ch : t) {
    // The digits are checked to the end even after an overflow, so a long number followed by a
    // letter is reported as an invalid digit and not as too large.
    if (ch < '0' || ch > '9') return Err(std::string("invalid digit found in string"));
    const int d = ch - '0';
    // Negative numbers are built by subtraction: "-42" goes 0, -4, -42. This reaches
    // -9223372036854775808, whose positive counterpart does not fit in 64 bits.
    if (!overflow && (__builtin_mul_overflow(v, 10, &v) ||
                      (neg ? __builtin_sub_overflow(v, d, &v) : __builtin_add_overflow(v, d, &v))))
      overflow = true;
  }
  if (overflow)
    return Err(std::string(neg ? "number too small to fit in target type" : "number too large to fit in target type"));
  return v;
}

SourceResult<double> parse_num_str(const Cell& value, std::string_view name, std::string_view record) {
  if (value.is_number()) return value.number();
  if (value.kind == Cell::Kind::String) {
    auto r = parse_float_text(value.s);
    if (r) return *r;
    return Err(bad_text(record, name, value.s, r.error()));
  }
  return Err(bad_type(record, name, value));
}

SourceResult<std::int64_t> parse_int_str(const Cell& value, std::string_view name, std::string_view record) {
  if (value.kind == Cell::Kind::Int) return value.i;
  if (value.kind == Cell::Kind::Uint && value.u <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(value.u);
  // Reached by floats, even whole ones like 5.0, and by unsigned values above INT64_MAX.
  if (value.is_number()) return Err(SourceError::decode(fmt::format("{} `{}` is not an integer", record, name)));
  if (value.kind == Cell::Kind::String) {
    auto r = parse_i64_text(value.s);
    if (r) return *r;
    return Err(bad_text(record, name, value.s, r.error()));
  }
  return Err(bad_type(record, name, value));
}

}  // namespace kavora::sources
