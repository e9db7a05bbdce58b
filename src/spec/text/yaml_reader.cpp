#include "spec/text/yaml_reader.hpp"

#include <yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "spec/text/limits.hpp"
#include "spec/text/scalars.hpp"
#include "util/text.hpp"

namespace kavora::spec {

namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";

YamlMark mark_of(const yaml_mark_t& m) { return YamlMark{m.line, m.column}; }

// "tag:yaml.org,2002:int" is shown as "!!int".
std::string shown_tag(std::string_view tag) {
  if (tag.substr(0, kCorePrefix.size()) == kCorePrefix) return "!!" + std::string(tag.substr(kCorePrefix.size()));
  return std::string(tag);
}

// What a node's tag asks of its value.
enum class TagUse : std::uint8_t { None, Local, Str, Null, Bool, Int, Float, Seq, Map };

struct Tag {
  TagUse use = TagUse::None;
  std::string text;  // the local tag kept on the value
};

struct Failure {
  YamlError error;
};

// One collection being built.
struct Frame {
  bool mapping = false;
  // The children so far. Frames are reused level by level, so these buffers
  // grow once; a finished collection gets vectors of its exact size.
  YamlSequence items;
  YamlMapping entries;
  Tag tag;
  std::string anchor;  // empty: none
  std::uint64_t values_at_start = 0;
  std::uint64_t bytes_at_start = 0;
  YamlMark start_mark;
  int level = 1;         // levels this node adds: itself, plus one for a local tag
  int child_height = 0;  // the tallest finished child
  bool has_key = false;
  YamlValue key;
  YamlMark key_mark;
  // Entry indexes by key hash, built once a mapping grows past a few keys.
  std::unique_ptr<std::unordered_multimap<std::size_t, std::size_t>> index;
};

struct Anchor {
  YamlValue value;
  std::uint64_t values = 0;
  std::uint64_t bytes = 0;  // of scalar and tag text
  int height = 0;
};

constexpr std::size_t kIndexFrom = 16;

class Builder {
 public:
  void scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    const std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    const YamlMark at = mark_of(e.start_mark);
    Tag tag = classify(s.tag, at);
    count_one(at);
    const std::uint64_t bytes_before = bytes_;
    bytes_ += text.size() + tag.text.size();
    const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE || s.style == YAML_ANY_SCALAR_STYLE;
    YamlValue v = [&] {
      switch (tag.use) {
        case TagUse::None:
        case TagUse::Local: return plain ? scalars::resolve_plain(text) : YamlValue::string(std::string(text));
        case TagUse::Str: return YamlValue::string(std::string(text));
        case TagUse::Null: return need(scalars::as_null(text), text, "!!null", at);
        case TagUse::Bool: return need(scalars::as_bool(text), text, "!!bool", at);
        case TagUse::Int: return need(scalars::as_int(text), text, "!!int", at);
        case TagUse::Float: return need(scalars::as_float(text), text, "!!float", at);
        case TagUse::Seq:
        case TagUse::Map: break;
      }
      fail(at, fmt::format("tag {} cannot be given to a scalar", tag.use == TagUse::Seq ? "!!seq" : "!!map"));
    }();
    int height = 0;
    if (tag.use == TagUse::Local) {
      check_depth(1, at);
      v = YamlValue::tagged(std::move(tag.text), std::move(v));
      height = 1;
    }
    const std::string anchor = anchor_of(s.anchor);
    if (!anchor.empty()) define(anchor, v, 1, bytes_ - bytes_before, height, at);
    finish(std::move(v), height, at);
  }

  void start(const yaml_event_t& e, bool mapping) {
    const YamlMark at = mark_of(e.start_mark);
    const yaml_char_t* raw_tag = mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
    Tag tag = classify(raw_tag, at);
    if ((tag.use != TagUse::None && tag.use != TagUse::Local && tag.use != (mapping ? TagUse::Map : TagUse::Seq)))
      fail(at, fmt::format("tag {} cannot be given to a {}", shown_tag(reinterpret_cast<const char*>(raw_tag)),
                           mapping ? "mapping" : "sequence"));
    const int level = tag.use == TagUse::Local ? 2 : 1;
    check_depth(level, at);
    count_one(at);
    // Frames are reused, so their strings and buffers are allocated once per level.
    if (open_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[open_++];
    f.mapping = mapping;
    f.level = level;
    f.child_height = 0;
    f.has_key = false;
    f.index.reset();
    f.values_at_start = values_ - 1;
    f.bytes_at_start = bytes_;
    f.start_mark = at;
    bytes_ += tag.text.size();
    f.items.clear();
    f.entries.clear();
    f.tag.text.clear();
    if (tag.use == TagUse::Local) f.tag = std::move(tag);
    f.anchor = anchor_of(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
    if (!f.anchor.empty()) {
      anchors_.erase(f.anchor);  // the open node shadows an earlier one of the same name
      ++open_anchors_[f.anchor];
    }
    depth_ += f.level;
  }

  void end(const yaml_event_t&) {
    Frame& f = frames_[--open_];
    depth_ -= f.level;
    const YamlMark at = f.start_mark;
    YamlValue v = f.mapping ? YamlValue::mapping(take(f.entries)) : YamlValue::sequence(take(f.items));
    if (!f.tag.text.empty()) v = YamlValue::tagged(std::exchange(f.tag.text, {}), std::move(v));
    const int height = f.level + f.child_height;
    if (!f.anchor.empty()) {
      auto it = open_anchors_.find(f.anchor);
      if (--it->second == 0) open_anchors_.erase(it);
      define(f.anchor, v, values_ - f.values_at_start, bytes_ - f.bytes_at_start, height, at);
    }
    finish(std::move(v), height, at);
  }

  void alias(const yaml_event_t& e) {
    const YamlMark at = mark_of(e.start_mark);
    const std::string name = anchor_of(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      if (open_anchors_.count(name))
        fail(at, fmt::format("alias `*{}` refers to its own anchor, whose node is not finished", name));
      fail(at, fmt::format("unknown anchor `{}`", name));
    }
    const Anchor& a = it->second;
    if (values_ + a.values > limits::kMaxValues) too_many(at);
    if (copied_bytes_ + a.bytes > limits::kMaxAliasBytes) too_much_text(at);
    check_depth(a.height, at);
    values_ += a.values;
    copied_bytes_ += a.bytes;
    bytes_ += a.bytes;
    YamlValue copy(a.value);
    finish(std::move(copy), a.height, at);
  }

  bool done() const { return root_.has_value(); }
  YamlValue take() { return std::move(*root_); }

 private:
  [[noreturn]] static void fail(YamlMark at, std::string message) { throw Failure{YamlError{std::move(message), at}}; }
  [[noreturn]] static void too_many(YamlMark at) {
    fail(at, fmt::format("more than {} values after alias expansion", limits::kMaxValues));
  }

  [[noreturn]] static void too_much_text(YamlMark at) {
    fail(at, fmt::format("aliases copy more than {} bytes of text", limits::kMaxAliasBytes));
  }

  static YamlValue need(std::optional<YamlValue> v, std::string_view text, std::string_view tag, YamlMark at) {
    if (!v) fail(at, fmt::format("{} cannot be read as {}", text::debug_str(text), tag));
    return std::move(*v);
  }

  static std::string anchor_of(const yaml_char_t* a) { return a ? std::string(reinterpret_cast<const char*>(a)) : ""; }

  static Tag classify(const yaml_char_t* raw, YamlMark at) {
    if (!raw) return {};
    std::string_view t(reinterpret_cast<const char*>(raw));
    if (t.empty()) return {};
    if (t[0] == '!') return Tag{TagUse::Local, std::string(t)};
    if (t.substr(0, kCorePrefix.size()) == kCorePrefix) {
      const std::string_view name = t.substr(kCorePrefix.size());
      if (name == "str") return Tag{TagUse::Str, {}};
      if (name == "null") return Tag{TagUse::Null, {}};
      if (name == "bool") return Tag{TagUse::Bool, {}};
      if (name == "int") return Tag{TagUse::Int, {}};
      if (name == "float") return Tag{TagUse::Float, {}};
      if (name == "seq") return Tag{TagUse::Seq, {}};
      if (name == "map") return Tag{TagUse::Map, {}};
    }
    fail(at, fmt::format("unsupported tag `{}`", shown_tag(t)));
  }

  void check_depth(int levels, YamlMark at) const {
    if (depth_ + levels > limits::kMaxDepth) fail(at, fmt::format("nesting deeper than {} levels", limits::kMaxDepth));
  }

  void count_one(YamlMark at) {
    if (values_ >= limits::kMaxValues) too_many(at);
    ++values_;
  }

  void define(const std::string& name, const YamlValue& v, std::uint64_t values, std::uint64_t bytes, int height,
              YamlMark at) {
    // The copy kept for later aliases counts against the same budgets.
    if (kept_ + values > limits::kMaxValues) too_many(at);
    if (copied_bytes_ + bytes > limits::kMaxAliasBytes) too_much_text(at);
    kept_ += values;
    copied_bytes_ += bytes;
    anchors_.insert_or_assign(name, Anchor{v, values, bytes, height});
  }

  // The collected children in a vector of their exact size; the scratch
  // buffer stays with the frame.
  template <class V>
  static V take(V& scratch) {
    V out;
    out.reserve(scratch.size());
    std::move(scratch.begin(), scratch.end(), std::back_inserter(out));
    scratch.clear();
    return out;
  }

  // A finished node goes to its parent (or becomes the root).
  void finish(YamlValue&& v, int height, YamlMark at) {
    if (open_ == 0) {
      root_ = std::move(v);
      return;
    }
    Frame& p = frames_[open_ - 1];
    p.child_height = std::max(p.child_height, height);
    if (!p.mapping) {
      p.items.push_back(std::move(v));
      return;
    }
    if (!p.has_key) {
      check_duplicate(p, v, at);
      p.key = std::move(v);
      p.key_mark = at;
      p.has_key = true;
      return;
    }
    auto& m = p.entries;
    m.emplace_back(std::move(p.key), std::move(v));
    p.has_key = false;
    if (m.size() == kIndexFrom) {
      p.index = std::make_unique<std::unordered_multimap<std::size_t, std::size_t>>();
      for (std::size_t i = 0; i < m.size(); ++i) p.index->emplace(yaml_hash(m[i].key), i);
    } else if (m.size() > kIndexFrom) {
      p.index->emplace(yaml_hash(m.back().key), m.size() - 1);
    }
  }

  static void check_duplicate(const Frame& p, const YamlValue& key, YamlMark at) {
    const auto& m = p.entries;
    bool dup = false;
    if (m.size() < kIndexFrom) {
      dup = std::any_of(m.begin(), m.end(), [&](const YamlEntry& e) { return e.key == key; });
    } else {
      auto [lo, hi] = p.index->equal_range(yaml_hash(key));
      for (auto it = lo; it != hi && !dup; ++it) dup = m[it->second].key == key;
    }
    if (dup)
      fail(at, fmt::format("duplicate mapping key {}",
                           key.is_string() ? text::debug_str(key.as_string()) : yaml_debug(key)));
  }

  std::vector<Frame> frames_;  // frames_[0 .. open_) are the open collections
  std::size_t open_ = 0;
  std::optional<YamlValue> root_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::unordered_map<std::string, int> open_anchors_;
  std::uint64_t values_ = 0;
  std::uint64_t kept_ = 0;
  std::uint64_t bytes_ = 0;         // scalar and tag text in the document so far
  std::uint64_t copied_bytes_ = 0;  // of that, copied for anchors and aliases
  int depth_ = 0;
};

// Where the reader put a space into the text (see read_yaml), in the amended
// text's places, in text order; a place the reader reports is moved back
// over them.
class AddedSpaces {
 public:
  void add(YamlMark m) { marks_.push_back(m); }
  YamlMark original(YamlMark m) const {
    std::uint64_t before = 0;
    for (const YamlMark& a : marks_)
      if (a.line == m.line && a.column < m.column) ++before;
    return YamlMark{m.line, m.column - before};
  }

 private:
  std::vector<YamlMark> marks_;
};

// libyaml's own message: the problem, then where the construct it was in began.
YamlError parser_error(const yaml_parser_t& p, const AddedSpaces& added) {
  std::string msg = p.problem ? p.problem : "unknown YAML error";
  switch (p.error) {
    case YAML_MEMORY_ERROR: return YamlError{"out of memory while reading YAML", std::nullopt};
    case YAML_READER_ERROR:
      if (p.problem_value != -1)
        msg += fmt::format(" #{:X} at byte {}", p.problem_value, p.problem_offset);
      else
        msg += fmt::format(" at byte {}", p.problem_offset);
      return YamlError{std::move(msg), std::nullopt};
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR:
      if (p.context) {
        const YamlMark at = added.original(mark_of(p.context_mark));
        msg += fmt::format(" ({} at line {} column {})", p.context, at.line + 1, at.column + 1);
      }
      return YamlError{std::move(msg), added.original(mark_of(p.problem_mark))};
    default: return YamlError{std::move(msg), std::nullopt};
  }
}

struct Parser {
  yaml_parser_t p;
  Parser() {
    if (!yaml_parser_initialize(&p)) throw std::bad_alloc();
  }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e;
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

// libyaml ends a tag at a blank, or at `,` inside a flow collection; YAML
// 1.2 ends it at every flow indicator, so `[!never]` and `{ a: !never}` are
// a tag before the closing bracket. libyaml refuses those with this error,
// its mark on the bracket.
bool tag_ends_at_flow_indicator(const yaml_parser_t& p, std::string_view text, std::size_t& offset) {
  if (p.error != YAML_SCANNER_ERROR || p.flow_level == 0 || !p.problem || !p.context) return false;
  if (std::string_view(p.problem) != "did not find expected whitespace or line break" ||
      std::string_view(p.context) != "while scanning a tag")
    return false;
  // The mark counts characters, after a byte order mark.
  std::size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  for (std::size_t chars = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == p.problem_mark.index) break;
  }
  if (i >= text.size() || (text[i] != ']' && text[i] != '}')) return false;
  offset = i;
  return true;
}

// Scans the text until it scans through or fails otherwise, putting a space
// before each flow indicator that ends a tag. Each fix rescans the text, so
// the rescans stop once they have read kRescanBudget bytes in all and the
// parse reports the error of the text as it then stands.
constexpr std::uint64_t kRescanBudget = 64u << 20;

void end_tags_at_flow_indicators(std::string& text, AddedSpaces& added) {
  std::uint64_t scanned = 0;
  for (;;) {
    if (scanned + text.size() > kRescanBudget) return;
    scanned += text.size();
    Parser scanner;
    yaml_parser_set_input_string(&scanner.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (;;) {
      yaml_token_t token;
      if (!yaml_parser_scan(&scanner.p, &token)) break;
      const bool end = token.type == YAML_STREAM_END_TOKEN;
      yaml_token_delete(&token);
      if (end) return;
    }
    std::size_t offset = 0;
    if (!tag_ends_at_flow_indicator(scanner.p, text, offset)) return;
    added.add(mark_of(scanner.p.problem_mark));
    text.insert(offset, 1, ' ');
  }
}

Result<YamlValue, YamlError> parse_text(std::string_view text, const AddedSpaces& added, bool& tag_end) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Builder b;
  int documents = 0;
  try {
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(&parser.p, &ev.e)) {
        std::size_t offset = 0;
        tag_end = tag_ends_at_flow_indicator(parser.p, text, offset);
        return Err<YamlError>{parser_error(parser.p, added)};
      }
      ev.live = true;
      switch (ev.e.type) {
        case YAML_STREAM_END_EVENT: return b.done() ? b.take() : YamlValue();
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1)
            return Err<YamlError>{
                YamlError{"more than one document in the text", added.original(mark_of(ev.e.start_mark))}};
          break;
        case YAML_SCALAR_EVENT: b.scalar(ev.e); break;
        case YAML_SEQUENCE_START_EVENT: b.start(ev.e, false); break;
        case YAML_MAPPING_START_EVENT: b.start(ev.e, true); break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: b.end(ev.e); break;
        case YAML_ALIAS_EVENT: b.alias(ev.e); break;
        default: break;
      }
    }
  } catch (Failure& f) {
    if (f.error.mark) f.error.mark = added.original(*f.error.mark);
    return Err<YamlError>{std::move(f.error)};
  }
}

}  // namespace

Result<YamlValue, YamlError> read_yaml(std::string_view text) {
  bool tag_end = false;
  auto first = parse_text(text, AddedSpaces(), tag_end);
  if (first || !tag_end) return first;
  std::string amended(text);
  AddedSpaces added;
  end_tags_at_flow_indicators(amended, added);
  return parse_text(amended, added, tag_end);
}

}  // namespace kavora::spec
