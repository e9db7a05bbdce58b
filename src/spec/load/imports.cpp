/*
 * Replaces the !import tags in a JSON tree by the content of the files they name, within limits on
 * nesting, values and bytes. resolve sets up one ImportStack, after which walk_in finds an import,
 * load checks, opens and parses the file, and the new tree is walked in turn relative to its own
 * directory before any params are bound. The stack carries the chain of files being expanded, the
 * running totals and the cache of parsed trees through the whole load. refuse serves callers
 * without file access: it reports an import instead of following it.
 */
#include "spec/load/imports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "spec/params/params.hpp"
#include "spec/text/input.hpp"
#include "spec/text/limits.hpp"
#include "util/unicode.hpp"

namespace kavora::spec::imports {

namespace fs = std::filesystem;

namespace {

// Kept behind an accessor so that it is constructed on first use. load calls it between resolving
// a path and opening it, the moment at which the path can change.
std::function<void(const fs::path&)>& before_open_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

Error nesting_error() {
  return Error(fmt::format(
      "!import: the composed document nests more than {} levels deep. Each file is bounded on its own by the YAML "
      "parser, but splicing them together is not — and the passes that follow (`!param` substitution, the typed "
      "parse, the build) each recurse over the whole tree. Flatten the import chain.",
      kMaxNesting));
}

Error budget_error() {
  return Error(fmt::format(
      "!import: the composed document holds more than {} values — an import chain that repeats itself grows without "
      "bound; flatten the import chain.",
      limits::kMaxValues));
}

// An operating-system failure as its text and number ("No such file or
// directory (os error 2)").
Error os_error(int code) {
  return Error(fmt::format("{} (os error {})", std::error_code(code, std::generic_category()).message(), code));
}
Error os_error(const std::error_code& ec) { return Error(fmt::format("{} (os error {})", ec.message(), ec.value())); }

Error reading_error(std::string_view written, const fs::path& path, Error cause) {
  return Error::context(fmt::format("!import {}: reading `{}`", written, path.string()), std::move(cause));
}

Error outside_error(std::string_view written, const fs::path& file, const fs::path& root) {
  return Error(fmt::format("!import {}: `{}` is outside the import root `{}`", written, file.string(), root.string()));
}

// Whether `file` lies below (or is) `root`, compared component by component,
// so /data/rootx is not below /data/root.
bool contained(const fs::path& file, const fs::path& root) {
  // The comparison is purely lexical, so both paths must already be canonical: /data/root/../x
  // would otherwise count as below /data/root.
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    // Against the root /data/root, the file /data runs out of components and /data/rootx differs
    // at the third; both are refused.
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

// Writes to cycle only on a hit, so a caller may pass the same string again after a miss. With a,
// b and c on the stack, a request for b gives "b -> c -> b".
bool on_stack(const ImportStack& stack, const fs::path& file, std::string& cycle) {
  for (std::size_t i = 0; i < stack.files.size(); ++i) {
    if (stack.files[i] != file) continue;
    for (std::size_t j = i; j < stack.files.size(); ++j) cycle += stack.files[j].string() + " -> ";
    cycle += file.string();
    return true;
  }
  return false;
}

// Accepts a plain path or an object with path and optional params. A null params is refused like
// any other non-object; to pass none, the key must be left out.
Result<ImportRequest, Error> read_request(const Json& body) {
  ImportRequest req;
  if (body.is_string()) {
    req.path = body.get<std::string>();
    return req;
  }
  if (!body.is_object())
    return Err{
        Error(fmt::format("!import takes a file path (`!import signals/breakout.yml`) or an object (`!import "
                          "{{ path: …, params: {{ … }} }}`), got {}",
                          json::compact(body)))};
  auto path = body.find("path");
  if (path == body.end() || !path->is_string())
    return Err{Error(
        "!import object form needs a string `path` field (`!import { path: signals/breakout.yml, params: { … } }`)")};
  req.path = path->get<std::string>();
  if (auto p = body.find("params"); p != body.end()) {
    if (!p->is_object())
      return Err{Error(fmt::format("!import `params` must be a mapping of NAME: value, got {}", json::compact(*p)))};
    req.params = *p;
  }
  // Runs last, so an object with a misspelt path key is told about the missing path and not about
  // the unknown key.
  for (auto it = body.begin(); it != body.end(); ++it)
    if (it.key() != "path" && it.key() != "params")
      return Err{Error(
          fmt::format("!import object form only recognises `path` and `params`, got unknown key `{}`", it.key()))};
  return req;
}

// Closes a descriptor on every exit.
struct Fd {
  int fd = -1;
  Fd() = default;
  // The source is set back to -1, the mark of an empty holder, so that only one destructor closes
  // the descriptor.
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct OpenedFile {
  Fd f;
  ImportStack::FileIdentity identity;  // the file actually opened, as the descriptor names it
};

Error too_large(std::uint64_t n) {
  return Error(fmt::format("the file holds {} bytes; an imported document may hold at most {} (16 MiB)", n,
                           limits::kMaxImportBytes));
}

// Opens `canonical` and reads back which file the descriptor holds: a
// regular file of at most the import size limit. The cause of a failure is
// the operating system's error or the limit.
Result<OpenedFile, Error> open_checked(const fs::path& canonical) {
  OpenedFile out;
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file test
  // below then turns it away. O_NOCTTY stops a terminal device from becoming the controlling
  // terminal, and O_CLOEXEC keeps the descriptor out of executed programs.
  out.f.fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (out.f.fd < 0) return Err{os_error(errno)};
  std::error_code ec;
  // Asks the kernel which path the descriptor stands for, so load can judge the file it holds and
  // not the name it used. This depends on a mounted /proc; without one the import fails.
  out.identity.path = fs::read_symlink(fmt::format("/proc/self/fd/{}", out.f.fd), ec);
  if (ec) return Err{os_error(ec)};
  struct stat st {};
  // Queries the descriptor and not the path, so type, size and time belong to the very file that
  // will be read.
  if (::fstat(out.f.fd, &st) != 0) return Err{os_error(errno)};
  // Tested apart from other non-regular files so that the message is the system's own text for a
  // directory.
  if (S_ISDIR(st.st_mode)) return Err{os_error(EISDIR)};
  if (!S_ISREG(st.st_mode)) return Err{Error("not a regular file")};
  out.identity.device = static_cast<std::uint64_t>(st.st_dev);
  out.identity.inode = static_cast<std::uint64_t>(st.st_ino);
  out.identity.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds are widened to 64 bits before the multiplication; 3 s and 5 ns give 3000000005.
  out.identity.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (out.identity.size > limits::kMaxImportBytes) return Err{too_large(out.identity.size)};
  return out;
}

// The whole text of an opened file, valid UTF-8.
Result<std::string, Error> read_whole(const OpenedFile& opened) {
  std::string text(static_cast<std::size_t>(opened.identity.size), '\0');
  std::size_t got = 0;
  char extra;
  for (;;) {
    // Once the announced size is filled, one spare byte is requested to tell the end of the file
    // from growth. For a 5-byte file the buffer takes 5 bytes, then a read into extra returns 0 at
    // the end, or 1 if the file has grown.
    char* into = got < text.size() ? text.data() + got : &extra;
    const std::size_t room = got < text.size() ? text.size() - got : 1;
    const ssize_t n = ::read(opened.f.fd, into, room);
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return Err{os_error(errno)};
    }
    if (n == 0) break;
    if (into == &extra) return Err{too_large(opened.identity.size + 1)};  // grew while it was read
    got += static_cast<std::size_t>(n);
  }
  // A file that shrank after fstat ends early; this cuts off the unused zero bytes.
  text.resize(got);
  // decode moves i past each character, which is why the loop has no increment of its own.
  for (std::size_t i = 0; i < text.size();) {
    bool valid = true;
    unicode::decode(text, i, valid);
    if (!valid) return Err{Error("stream did not contain valid UTF-8")};
  }
  return text;
}

Error byte_budget_error(std::string_view written, std::uint64_t budget) {
  return Error(fmt::format(
      "!import {}: the files this document imports hold more than {} bytes in all (the import byte budget of one "
      "load; a file imported again counts again) — an import chain that fans out grows without bound; flatten the "
      "import chain.",
      written, budget));
}

// The deepest level below `tree` (0 for a scalar); an iterative walk.
int depth_of(const Json& tree) {
  // Uses its own work list so that measuring a deep tree costs no call stack. {"a": [1]} gives 2:
  // the object is level 0, the array 1 and the number 2.
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> todo{{&tree, 0}};
  while (!todo.empty()) {
    // Copied and not bound by reference, because pop_back destroys the entry.
    auto [v, d] = todo.back();
    todo.pop_back();
    if (d > deepest) deepest = d;
    if (v->is_array() || v->is_object())
      for (const auto& e : *v) todo.emplace_back(&e, d + 1);
  }
  return deepest;
}

// The values the partial substitution of `tree` by `bound` puts in: the
// size of the bound value at every placeholder it replaces.
std::uint64_t inserted_values(const Json& tree, const params::ParamMap& bound,
                              const std::map<std::string, std::uint64_t, std::less<>>& sizes) {
  // A placeholder is counted as a whole and not searched further; one without a bound value adds 0
  // because it stays in place. A bound [1, 2] holds 3 values, so using it at four placeholders
  // adds 12.
  if (const Json* body = params::tag_body(tree, "param")) {
    auto p = params::placeholder_of("param", *body);
    if (!p) return 0;
    auto it = sizes.find(p->key);
    return it == sizes.end() ? 0 : it->second;
  }
  std::uint64_t n = 0;
  if (tree.is_array() || tree.is_object())
    for (const auto& e : tree) {
      n += inserted_values(e, bound, sizes);
      // Past the limit the exact total no longer matters, as add_values refuses it anyway.
      if (n > limits::kMaxValues) return n;
    }
  return n;
}

// Returns false once the total passes the limit. An n that is over the limit by itself replaces
// the total instead of being added, so the sum cannot wrap round to a small number. The total only
// grows, even when a counted value is later replaced.
bool add_values(ImportStack& stack, std::uint64_t n) {
  stack.values = n > limits::kMaxValues ? n : stack.values + n;
  return stack.values <= limits::kMaxValues;
}

std::optional<Error> walk_in(Json& v, const fs::path& base_dir, const fs::path& import_root, ImportStack& stack,
                             int depth) {
  // Checked on entry, before any child is visited, so it also bounds the recursion of this
  // function.
  if (depth > kMaxNesting) return nesting_error();
  if (v.is_array()) {
    for (auto& e : v)
      if (auto r = walk_in(e, base_dir, import_root, stack, depth + 1)) return r;
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  // Has to precede the general object walk, which would otherwise descend into the import's body
  // and leave the tag standing.
  if (const Json* body = params::tag_body(v, "import")) {
    auto req = read_request(*body);
    if (!req) return std::move(req).error();
    // The imported tree takes the place of this node, so it starts at the same depth and not one
    // level lower.
    auto r = load(*req, base_dir, import_root, stack, depth);
    if (!r) return std::move(r).error();
    // body points into v and must not be used after this assignment. The new tree needs no further
    // walk because load has already resolved its imports.
    v = std::move(*r);
    return std::nullopt;
  }
  for (auto& e : v.items())
    if (auto r = walk_in(e.value(), base_dir, import_root, stack, depth + 1)) return r;
  return std::nullopt;
}

}  // namespace

// A container counts as one value besides its elements, and keys are not counted: {"a": [1, 2]}
// holds 4.
std::uint64_t count_values(const Json& tree) {
  std::uint64_t n = 1;
  if (tree.is_array() || tree.is_object())
    for (const auto& e : tree) n += count_values(e);
  return n;
}

Result<Json, Error> walk(Json tree, const fs::path& base_dir, const fs::path& import_root, ImportStack& stack,
                         int depth) {
  if (auto e = walk_in(tree, base_dir, import_root, stack, depth)) return Err{std::move(*e)};
  return tree;
}

// The checks are ordered so that each comes before the work it limits: containment and cycles
// before the open, the byte budget before the read, the value budget before the tree is copied.
Result<Json, Error> load(const ImportRequest& request, const fs::path& base_dir, const fs::path& import_root,
                         ImportStack& stack, int depth) {
  const std::string& written = request.path;
  // An absolute path replaces base_dir entirely in this join, so containment rests on the check
  // against the root below.
  const fs::path joined = base_dir / fs::path(written);
  // System calls take a C string, which ends at the first NUL, so the file looked up would differ
  // from the path that was written.
  if (written.find('\0') != std::string::npos)
    return Err{reading_error(written, joined, Error("file name contained an unexpected NUL byte"))};
  std::error_code ec;
  // Resolves links and dot-dot parts, as contained requires, and fails if the file does not exist.
  fs::path file = fs::canonical(joined, ec);
  if (ec) return Err{reading_error(written, joined, os_error(ec))};
  const fs::path root = fs::canonical(import_root, ec);
  if (ec)
    return Err{Error::context(fmt::format("!import {}: resolving import root `{}`", written, import_root.string()),
                              os_error(ec))};
  if (!contained(file, root)) return Err{outside_error(written, file, root)};
  std::string cycle;
  if (on_stack(stack, file, cycle)) return Err{Error("!import cycle: " + cycle)};
  // Limits the chain separately from depth: a file that consists only of an import passes its
  // depth on unchanged, so a long chain of such files would never reach the depth limit.
  if (stack.files.size() >= static_cast<std::size_t>(kMaxNesting)) return Err{nesting_error()};

  if (auto& hook = before_open_hook()) hook(file);
  auto opened = open_checked(file);
  if (!opened) return Err{reading_error(written, file, std::move(opened).error())};
  if (opened->identity.path != file) {
    // The path changed under us (a link swapped after canonicalisation):
    // judge the file actually opened.
    file = opened->identity.path;
    if (!contained(file, root)) return Err{outside_error(written, file, root)};
    if (on_stack(stack, file, cycle)) return Err{Error("!import cycle: " + cycle)};
  }
  const std::uint64_t size = opened->identity.size;
  // Compared by subtraction because adding could overflow. With a budget of 100 and 70 used, a
  // size of 40 fails since 70 is more than 60; the first test keeps the subtraction from going
  // below zero.
  if (size > stack.byte_budget || stack.bytes > stack.byte_budget - size)
    return Err{byte_budget_error(written, stack.byte_budget)};
  // Charged before the cache is consulted, so a repeated import pays again even though it is not
  // read again.
  stack.bytes += size;

  // Each file is read and parsed once per load; the same file again (not
  // swapped, not changed) reuses its tree.
  auto cached = stack.parsed.find(opened->identity);
  if (cached == stack.parsed.end()) {
    auto text = read_whole(*opened);
    if (!text) return Err{reading_error(written, file, std::move(text).error())};
    auto parsed = input::parse_value_at(*text, file.string());
    if (!parsed)
      return Err{
          Error::context(fmt::format("!import {}: parsing `{}`", written, file.string()), std::move(parsed).error())};
    const std::uint64_t n = count_values(*parsed);
    cached = stack.parsed.emplace(opened->identity, ImportStack::Parsed{std::move(*parsed), n}).first;
  }
  // Charged on every use, cached or not, because each use puts its own copy into the composed
  // document.
  if (!add_values(stack, cached->second.values)) return Err{budget_error()};
  // The walk rewrites its tree in place, while the cached one must stay as parsed for the next
  // import of the same file.
  Json tree = cached->second.tree;

  stack.files.push_back(file);
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  auto walked = walk(std::move(tree), dir, import_root, stack, depth);
  // Runs on success and failure alike, and before params are walked. A param value may therefore
  // import this same file without being taken for a cycle.
  stack.files.pop_back();
  if (!walked || !request.params) return walked;

  params::ParamMap bound;
  std::map<std::string, std::uint64_t, std::less<>> sizes;
  for (auto it = request.params->begin(); it != request.params->end(); ++it) {
    // Param values were written in the importing document, so their imports resolve against
    // base_dir and not against the directory of the imported file.
    auto value = walk(it.value(), base_dir, import_root, stack, depth);
    if (!value) return value;
    // Measured first, because the next line moves the value away.
    sizes.emplace(it.key(), count_values(*value));
    bound.emplace(it.key(), std::move(*value));
  }
  // Counts what substitution would insert before doing it, so a small file that repeats a large
  // param is refused without being built.
  if (!add_values(stack, inserted_values(*walked, bound, sizes))) return Err{budget_error()};
  auto out = params::substitute_partial(std::move(*walked), bound);
  // The walks measured the file and the params separately, and substitution stacks them. At depth
  // 3, a placeholder 5 levels down that receives a value 2 levels deep reaches level 10.
  if (out && depth + depth_of(*out) > kMaxNesting) return Err{nesting_error()};
  return out;
}

// The starting tree counts towards the value limit, so the limit covers the composed document; the
// byte budget covers only imported files.
Result<Json, Error> resolve(Json tree, const fs::path& base_dir, const fs::path& import_root,
                            std::uint64_t byte_budget) {
  ImportStack stack;
  stack.byte_budget = byte_budget;
  if (!add_values(stack, count_values(tree))) return Err{budget_error()};
  return walk(std::move(tree), base_dir, import_root, stack, 0);
}

// Tests an object for the tag before looking at its children, so an outer import is found ahead of
// one nested in its params. The tree is left unchanged.
std::optional<Error> refuse(const Json& tree) {
  if (tree.is_array()) {
    for (const auto& e : tree)
      if (auto r = refuse(e)) return r;
    return std::nullopt;
  }
  if (!tree.is_object()) return std::nullopt;
  if (params::tag_body(tree, "import"))
    return Error("!import is disabled for this caller (no `base_dir`/filesystem access was granted)");
  for (const auto& e : tree)
    if (auto r = refuse(e)) return r;
  return std::nullopt;
}

namespace testing {
// An empty function switches the hook off, since load tests it before the call.
void set_before_open(std::function<void(const fs::path&)> hook) { before_open_hook() = std::move(hook); }
}  // namespace testing

}  // namespace kavora::spec::imports
