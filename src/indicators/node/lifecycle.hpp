#pragma once
// A node's reset, save_state and load_state from one list of its state.
//
// A node names what it holds once, in the order its document lists it:
//   template <class Self>
//   static auto state_of(Self& self) {
//     return lifecycle::slots(lifecycle::child("source", self.source_),
//                             lifecycle::kernel("stats", self.stats_),
//                             lifecycle::field("value", self.value_));
//   }
// and its operations follow from the list (lifecycle::reset, save, load):
//   child   a child node: reset, saved under its slot, loaded first with the
//           slot in front of its failures ("field `source` > ...")
//   kernel  a rolling kernel: reset, saved, loaded through K::load_core
//           (which checks the saved state against the configured kernel)
//   field   an own value: reset to its initial value (value-initialised by
//           default), saved and loaded by the state conventions of
//           runtime/state.hpp ("field `value`: ...")
//   param   a parameter: saved, and compared on load, not loaded
// Loading walks the list in order, children and kernels and fields as
// listed, and stops at the first failure. Nodes with special state keep
// their hand-written forms.
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "runtime/node.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::indicators::lifecycle {

template <class C>
struct Child {
  std::string_view key;
  C& node;
};
template <class K>
struct Kernel {
  std::string_view key;
  K& kernel;
};
template <class T>
struct Field {
  std::string_view key;
  T& value;
  std::remove_const_t<T> initial;
};
struct Param {
  std::string_view key;
  Json configured;
};

template <class C>
Child<C> child(std::string_view key, C& node) {
  return {key, node};
}
template <class K>
Kernel<K> kernel(std::string_view key, K& k) {
  return {key, k};
}
template <class T>
Field<T> field(std::string_view key, T& value, std::remove_const_t<T> initial = {}) {
  return {key, value, std::move(initial)};
}
inline Param param(std::string_view key, Json configured) { return {key, std::move(configured)}; }

template <class... S>
std::tuple<S...> slots(S... s) {
  return std::tuple<S...>(std::move(s)...);
}

namespace detail {
template <class C>
void reset_one(Child<C>& s) {
  s.node.reset();
}
template <class K>
void reset_one(Kernel<K>& s) {
  s.kernel.reset();
}
template <class T>
void reset_one(Field<T>& s) {
  s.value = s.initial;
}
inline void reset_one(Param&) {}

template <class C>
void save_one(Json& j, const Child<C>& s) {
  j[std::string(s.key)] = runtime::save_state_of(s.node);
}
template <class K>
void save_one(Json& j, const Kernel<K>& s) {
  j[std::string(s.key)] = s.kernel.save_state();
}
template <class T>
void save_one(Json& j, const Field<T>& s) {
  j[std::string(s.key)] = runtime::state::save(s.value);
}
inline void save_one(Json& j, const Param& s) { j[std::string(s.key)] = s.configured; }

template <class C>
Status load_one(const runtime::state::Loader& l, Child<C>& s) {
  return l.child(s.key, s.node);
}
template <class K>
Status load_one(const runtime::state::Loader& l, Kernel<K>& s) {
  return l.kernel(s.key, s.kernel);
}
template <class T>
Status load_one(const runtime::state::Loader& l, Field<T>& s) {
  return l.field(s.key, s.value);
}
inline Status load_one(const runtime::state::Loader& l, Param& s) { return l.param(s.key, s.configured); }
}  // namespace detail

// Resets every slot of the list.
template <class... S>
void reset(std::tuple<S...> list) {
  std::apply([](auto&... s) { (detail::reset_one(s), ...); }, list);
}

// The document of the list: an object of its slots.
template <class... S>
Json save(const std::tuple<S...>& list) {
  Json j = Json::object();
  std::apply([&](const auto&... s) { (detail::save_one(j, s), ...); }, list);
  return j;
}

// Loads the list from `doc` in order, stopping at the first failure.
template <class... S>
Status load(const Json& doc, std::tuple<S...> list) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  Status st;
  std::apply([&](auto&... s) { (void)((st = detail::load_one(*l, s), st.ok()) && ...); }, list);
  return st;
}

}  // namespace kavora::indicators::lifecycle
