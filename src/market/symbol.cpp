#include "market/symbol.hpp"

#include <array>
#include <mutex>
#include <unordered_map>

#include "market/selector.hpp"
#include "util/fork_mutex.hpp"
#include "util/text.hpp"

namespace kavora::market {

namespace {

// The interned texts, in shards by hash so that threads making symbols of
// different names rarely meet. An entry names the live object holding its
// text (its key views that text); the object's last holder removes it.
struct InternKey {
  std::string_view text;
  std::uint64_t hash;
  friend bool operator==(const InternKey& a, const InternKey& b) noexcept { return a.text == b.text; }
};
struct InternKeyHash {
  std::size_t operator()(const InternKey& k) const noexcept { return static_cast<std::size_t>(k.hash); }
};
struct InternEntry {
  const std::string* object;
  std::weak_ptr<const std::string> live;
};
struct InternShard {
  ForkMutex mutex;
  std::unordered_map<InternKey, InternEntry, InternKeyHash> entries;
};

constexpr std::size_t kInternShards = 16;

InternShard& intern_shard(std::uint64_t hash) {
  // Never destroyed: symbols held by other statics may outlive any order of
  // destruction.
  static auto* const shards = new std::array<InternShard, kInternShards>();
  return (*shards)[static_cast<std::size_t>(hash >> 60) % kInternShards];
}

// The deleter of an interned text: its entry goes (unless a newer object of
// the same text took the entry over), then the text.
struct InternRelease {
  InternShard* shard;
  std::uint64_t hash;
  void operator()(const std::string* text) const noexcept {
    {
      std::lock_guard lock(shard->mutex);
      const auto it = shard->entries.find(InternKey{*text, hash});
      if (it != shard->entries.end() && it->second.object == text) shard->entries.erase(it);
    }
    delete text;
  }
};

}  // namespace

std::shared_ptr<const std::string> Symbol::intern(std::string_view text, std::uint64_t hash) {
  if (text.empty()) {
    // The empty text (every default symbol) is made once and kept.
    static auto* const empty = new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
    return *empty;
  }
  InternShard& shard = intern_shard(hash);
  {
    std::lock_guard lock(shard.mutex);
    const auto it = shard.entries.find(InternKey{text, hash});
    if (it != shard.entries.end())
      if (auto live = it->second.live.lock()) return live;
  }
  // Made outside the lock (its deleter takes the lock); declared before the
  // lock below, so the lock is released before it can be destroyed.
  std::shared_ptr<const std::string> made(new std::string(text), InternRelease{&shard, hash});
  std::shared_ptr<const std::string> found;
  std::lock_guard lock(shard.mutex);
  auto [it, fresh] = shard.entries.try_emplace(InternKey{*made, hash}, InternEntry{made.get(), made});
  if (fresh) return made;
  if ((found = it->second.live.lock())) return found;  // made meanwhile by another thread
  // The entry's object is being released: its key views the dying text.
  shard.entries.erase(it);
  shard.entries.emplace(InternKey{*made, hash}, InternEntry{made.get(), made});
  return made;
}

bool Symbol::same_text(const std::string& a, const std::string& b) noexcept { return a == b; }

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
