/*
 * Checks Snapshot, an ordered list of optionally keyed atoms, against a plain scan in entry order.
 * The helpers wide and probes build bars with gaps and repeated keys and the selectors to ask
 * them, and linear_find gives the expected entry, compared by address. Lookups by symbol over 32
 * or more entries go through an index that is built on demand and kept in the body that copies
 * share. The tests on push, assign and rewrite_sole_candle therefore check two things together:
 * that other holders see no change, and that later lookups fit the new entries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "snapshot/snapshot.hpp"
#include "util/stop.hpp"

using kavora::Atom;
using kavora::Candle;
using kavora::Selector;
using kavora::Snapshot;
using kavora::StreamId;
using kavora::Symbol;

namespace {

// An atom recognisable by its close (or by its time when it has no candle).
Atom priced(double close) { return Atom::of_candle(Candle{close, close, close, close, 1.0}); }
// With no candle, such an atom is not priceable, so the sole-atom tests below can mix it in
// without raising the count.
Atom overlay_only(std::int64_t t) { return Atom{std::nullopt, std::nullopt, kavora::Timestamp(t)}; }

// The reference answer: the first entry the selector matches, by plain scan.
const Atom* linear_find(const Snapshot& s, const Selector& sel) {
  // The result points into the snapshot's own body, so comparing it with what find returns checks
  // which entry was hit, not just its price. A later entry with the same key would fail the
  // comparison even if it held an equal atom.
  for (const auto& e : s.entries())
    if (sel.matches(e.symbol, e.stream)) return &e.atom;
  return nullptr;
}

TEST(Snapshot, SmallLookups) {
  Snapshot s;
  s.push(Symbol("BTC"), StreamId("1h"), priced(1));
  s.push(Symbol("BTC"), StreamId("4h"), priced(2));
  s.push(Symbol("ETH"), StreamId("1h"), priced(3));
  // SOL has no stream and the next entry has no symbol. Each is found by its one set key, but a
  // selector that also names the other key misses it.
  s.push(Symbol("SOL"), std::nullopt, priced(4));
  s.push(std::nullopt, StreamId("1d"), priced(5));
  // Where several entries match, the earliest wins: BTC alone gives close 1, not 2. Both set keys
  // must hold in the same entry, so ETH with 4h is absent although ETH and 4h each occur.
  struct Case {
    Selector sel;
    double close;  // 0: absent
  } cases[] = {
      {Selector::by_symbol(Symbol("BTC")), 1},
      {Selector{Symbol("BTC"), StreamId("4h")}, 2},
      {Selector::by_stream(StreamId("4h")), 2},
      {Selector{Symbol("ETH"), StreamId("4h")}, 0},
      {Selector{}, 1},
      {Selector::by_symbol(Symbol("SOL")), 4},
      {Selector{Symbol("SOL"), StreamId("1h")}, 0},
      {Selector::by_stream(StreamId("1d")), 5},
      {Selector{Symbol("BTC"), StreamId("1d")}, 0},
      {Selector::by_symbol(Symbol("btc")), 0},
  };
  for (const auto& c : cases) {
    const Atom* a = s.find(c.sel);
    if (c.close == 0) {
      EXPECT_EQ(a, nullptr) << c.sel.debug();
    } else {
      // Stops the test on a null result, since the next line dereferences it.
      ASSERT_NE(a, nullptr) << c.sel.debug();
      EXPECT_EQ(a->candle->close, c.close) << c.sel.debug();
    }
  }
  EXPECT_FALSE(s.index_built());  // below 32 entries nothing is hashed
  EXPECT_EQ(s.size(), 5u);
}

TEST(Snapshot, EmptyAndSingleAtom) {
  const Snapshot empty;
  EXPECT_TRUE(empty.empty());
  for (const auto& sel : {Selector{}, Selector::by_symbol(Symbol("A")), Selector::by_stream(StreamId("1h"))})
    EXPECT_EQ(empty.find(sel), nullptr);
  // No entries means a null atom here, not a stop; only two or more priceable entries are refused.
  EXPECT_EQ(empty.sole_atom_or_panic(), nullptr);

  const Snapshot one = Snapshot::of_atom(priced(7));
  ASSERT_EQ(one.size(), 1u);
  // of_atom leaves both keys unset, so the empty selector reaches the atom while a selector that
  // names a symbol does not.
  EXPECT_FALSE(one.entries()[0].symbol.has_value());
  EXPECT_FALSE(one.entries()[0].stream.has_value());
  EXPECT_EQ(one.find(Selector{})->candle->close, 7);
  EXPECT_EQ(one.find(Selector::by_symbol(Symbol(""))), nullptr);
  EXPECT_EQ(one.sole_atom_or_panic()->candle->close, 7);
}

// A bar of `n` entries over a few symbols and streams, with keys missing
// here and there and repeated keys.
Snapshot wide(int n) {
  Snapshot s;
  const char* streams[] = {"1h", "4h", "1d"};
  for (int i = 0; i < n; ++i) {
    std::optional<Symbol> sym;
    // Leaves the symbol out at i = 3, 10, 17 and so on, and otherwise cycles through S0 to S12, so
    // most symbols recur once n passes 13.
    if (i % 7 != 3) sym = Symbol("S" + std::to_string(i % 13));
    std::optional<StreamId> str;
    // Leaves the stream out at i = 2, 7, 12, 17 and so on; entry 17 thus has neither key. Entry 39
    // repeats the key of entry 0 exactly (S0, 1h), with close 40 against 1, so a bar of 40 shows
    // whether the first one wins.
    if (i % 5 != 2) str = StreamId(streams[i % 3]);
    s.push(sym, str, priced(i + 1));
  }
  return s;
}

std::vector<Selector> probes() {
  // Gives 81 selectors: the empty one, five for each of 15 symbols, four by stream alone, and one
  // last symbol. S13, S14 and the stream 1w do not occur in wide, so misses are covered as well as
  // hits.
  std::vector<Selector> out{Selector{}};
  const char* streams[] = {"1h", "4h", "1d", "1w"};
  for (int k = 0; k < 15; ++k) {
    Symbol sym("S" + std::to_string(k));
    out.push_back(Selector::by_symbol(sym));
    for (const char* st : streams) out.push_back(Selector{sym, StreamId(st)});
  }
  for (const char* st : streams) out.push_back(Selector::by_stream(StreamId(st)));
  out.push_back(Selector::by_symbol(Symbol("")));
  return out;
}

TEST(Snapshot, LookupsMatchALinearScanAtEverySize) {
  // 31, 32 and 33 straddle the size at which the index comes into use; 0 and 1 are the smallest
  // bodies.
  for (int n : {0, 1, 31, 32, 33, 40, 100}) {
    const Snapshot s = wide(n);
    for (const auto& sel : probes()) {
      EXPECT_EQ(s.find(sel), linear_find(s, sel)) << n << " " << sel.debug();
      // names takes a symbol only, so it is compared just for selectors without a stream, where it
      // must say whether the scan finds anything.
      if (sel.symbol && !sel.stream) {
        EXPECT_EQ(s.names(*sel.symbol), linear_find(s, sel) != nullptr) << n << " " << sel.debug();
      }
    }
    // Only a lookup by symbol over 32 or more entries builds the index.
    EXPECT_EQ(s.index_built(), n >= 32) << n;
  }
  // Lookups by stream alone or the empty selector never build it.
  const Snapshot s = wide(40);
  // The results are dropped on purpose: these two calls matter only for whether they leave an
  // index behind, even with 40 entries.
  s.find(Selector::by_stream(StreamId("1h")));
  s.find(Selector{});
  EXPECT_FALSE(s.index_built());
}

TEST(Snapshot, LookupsFromAnyHintMatchALinearScan) {
  // Every guess, right or wrong (a later entry of the same key, an entry
  // of another stream, one past the end), finds what the scan finds, and
  // the hint it leaves finds it again.
  for (int n : {0, 1, 32, 40, 100}) {
    const Snapshot s = wide(n);
    for (const auto& sel : probes()) {
      const Atom* want = linear_find(s, sel);
      // Runs through every valid position and then n and n + 1, both past the end; for n = 0 that
      // is 0 and 1.
      for (std::uint32_t guess = 0; guess <= static_cast<std::uint32_t>(n) + 1; ++guess) {
        // find may change the hint it is given, so each guess starts from a fresh copy. The second
        // call below reuses whatever the first one left there.
        std::uint32_t hint = guess;
        EXPECT_EQ(s.find(sel, hint), want) << n << " " << sel.debug() << " from " << guess;
        EXPECT_EQ(s.find(sel, hint), want) << n << " " << sel.debug() << " again from " << guess;
      }
      // The largest value a hint can hold, far past any entry, must also lead to the right answer.
      std::uint32_t none = UINT32_MAX;
      EXPECT_EQ(s.find(sel, none), want) << n << " " << sel.debug();
    }
  }
}

TEST(Snapshot, IndexedLookupScansFromTheSymbolsFirstEntry) {
  Snapshot s;
  for (int i = 0; i < 40; ++i) s.push(Symbol("F" + std::to_string(i)), StreamId("1h"), priced(i + 1));
  // X first appears at 5 with another stream; the asked stream comes at 35.
  Snapshot t;
  for (int i = 0; i < 40; ++i) {
    if (i == 5)
      t.push(Symbol("X"), StreamId("1h"), priced(100));
    else if (i == 35)
      t.push(Symbol("X"), StreamId("4h"), priced(200));
    else
      t.push(Symbol("F" + std::to_string(i)), StreamId("4h"), priced(i + 1));
  }
  // The first X, at 5, has stream 1h, so the lookup has to go on from there to 35 and give 200.
  // Stopping at the symbol's first entry would give nothing.
  EXPECT_EQ(t.find(Selector{Symbol("X"), StreamId("4h")})->candle->close, 200);
  EXPECT_EQ(t.find(Selector::by_symbol(Symbol("X")))->candle->close, 100);
  EXPECT_EQ(t.find(Selector{Symbol("X"), StreamId("1d")}), nullptr);
  EXPECT_EQ(t.find(Selector::by_symbol(Symbol("missing"))), nullptr);
  EXPECT_TRUE(t.index_built());
}

TEST(Snapshot, PushAfterTheIndexWasBuilt) {
  Snapshot s = wide(40);
  // A miss is enough to build the index, which the next line relies on.
  ASSERT_EQ(s.find(Selector::by_symbol(Symbol("NEW"))), nullptr);
  ASSERT_TRUE(s.index_built());
  s.push(Symbol("NEW"), StreamId("1h"), priced(999));
  // The index was built without NEW, so push has to drop it. If it stayed, the next lookup would
  // still report NEW as absent.
  EXPECT_FALSE(s.index_built());
  const Atom* a = s.find(Selector::by_symbol(Symbol("NEW")));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->candle->close, 999);
  // A repeated key stays invisible behind the earlier entry.
  s.push(Symbol("NEW"), StreamId("1h"), priced(1000));
  EXPECT_EQ(s.find(Selector{Symbol("NEW"), StreamId("1h")})->candle->close, 999);
  for (const auto& sel : probes()) EXPECT_EQ(s.find(sel), linear_find(s, sel)) << sel.debug();
}

TEST(Snapshot, CopiesAreIndependentOnPush) {
  const Snapshot base = wide(40);
  // Builds the index before the copies are made, so that a and b start out sharing a body that
  // already has one.
  base.find(Selector::by_symbol(Symbol("S1")));
  Snapshot a = base;
  Snapshot b = base;
  EXPECT_TRUE(a.shares_with(b));
  a.push(Symbol("ONLY_A"), std::nullopt, priced(-1));
  // The push gave a a body of its own with 41 entries, while b and base still hold the old one
  // with 40.
  EXPECT_FALSE(a.shares_with(b));
  EXPECT_TRUE(b.shares_with(base));
  EXPECT_EQ(a.size(), 41u);
  EXPECT_EQ(b.size(), 40u);
  EXPECT_EQ(base.size(), 40u);
  EXPECT_EQ(b.find(Selector::by_symbol(Symbol("ONLY_A"))), nullptr);
  EXPECT_EQ(a.find(Selector::by_symbol(Symbol("ONLY_A")))->candle->close, -1);
  // The old body keeps its index; the copy starts without one until needed.
  EXPECT_TRUE(base.index_built());
  for (const auto& sel : probes()) {
    EXPECT_EQ(b.find(sel), linear_find(b, sel)) << sel.debug();
    EXPECT_EQ(a.find(sel), linear_find(a, sel)) << sel.debug();
  }
  // Pushing onto b now copies again and leaves base untouched.
  b.push(Symbol("ONLY_B"), std::nullopt, priced(-2));
  EXPECT_EQ(base.find(Selector::by_symbol(Symbol("ONLY_B"))), nullptr);
  EXPECT_EQ(a.find(Selector::by_symbol(Symbol("ONLY_B"))), nullptr);
  // The copy shares the keys' texts and the overlay rows.
  EXPECT_EQ(&a.entries()[0].symbol->text(), &base.entries()[0].symbol->text());
}

// The rewrite succeeds only for a single entry that has a candle and no time, in a body no other
// handle holds. In the other cases it returns false and the candles stay as they were.
TEST(Snapshot, RewriteSoleCandleOnlyInABareOneEntryBodyOfItsOwn) {
  auto one = [](Atom atom) {
    Snapshot s;
    s.push(Symbol("A"), std::nullopt, std::move(atom));
    return s;
  };
  Atom timed = priced(1);
  timed.time = kavora::Timestamp(5);
  Snapshot two = one(priced(1));
  two.push(Symbol("B"), std::nullopt, priced(2));
  struct Case {
    const char* name;
    Snapshot snap;
    bool rewritten;
  } cases[] = {
      {"bare candle", one(priced(1)), true},
      {"with a time", one(timed), false},
      {"no candle", one(overlay_only(3)), false},
      {"two entries", two, false},
      {"empty", Snapshot(), false},
  };
  const Candle next{9, 9, 9, 9, 2};
  for (auto& c : cases) {
    // Copies the entries rather than the snapshot: a second handle would share the body, and that
    // alone makes the rewrite refuse.
    const std::vector<kavora::snapshot::Entry> before(c.snap.begin(), c.snap.end());
    EXPECT_EQ(c.snap.rewrite_sole_candle(next), c.rewritten) << c.name;
    if (!c.rewritten) {
      ASSERT_EQ(c.snap.size(), before.size()) << c.name;
      for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(c.snap.entries()[i].atom.candle, before[i].atom.candle) << c.name;
    }
  }
  // Only the candle was replaced; the entry keeps its symbol, as the next line checks.
  EXPECT_EQ(*cases[0].snap.entries()[0].atom.candle, next);
  EXPECT_EQ(cases[0].snap.entries()[0].symbol, Symbol("A"));

  // A body another handle shares is left alone.
  Snapshot mine = one(priced(1));
  const Snapshot other = mine;
  EXPECT_FALSE(mine.rewrite_sole_candle(next));
  EXPECT_EQ(other.entries()[0].atom.candle->close, 1);
  EXPECT_EQ(mine.entries()[0].atom.candle->close, 1);
}

TEST(Snapshot, ConcurrentLookupsBuildTheIndexOnce) {
  for (int round = 0; round < 20; ++round) {
    // Sizes run from 64 to 83, all above the 32 entries from which lookups by symbol use the
    // index.
    const Snapshot s = wide(64 + round);
    ASSERT_FALSE(s.index_built());
    const auto sels = probes();
    std::vector<const Atom*> want;
    // The expected answers come from the plain scan, not find, so the index is still unbuilt when
    // the threads start.
    for (const auto& sel : sels) want.push_back(linear_find(s, sel));

    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Snapshot local = s;  // handles are shared across threads
        ready.fetch_add(1);
        // Spins until all eight threads are here, so that their first lookups fall together and
        // compete to build the index.
        while (ready.load() < kThreads) {
        }
        for (int rep = 0; rep < 200; ++rep) {
          for (std::size_t k = 0; k < sels.size(); ++k) {
            // Starts each thread at a different selector, seven apart: thread 3 begins at 21 of
            // the 81 and wraps round. The threads thus ask different things at the same moment.
            const std::size_t i = (k + static_cast<std::size_t>(t) * 7) % sels.size();
            // Pointers found through s are valid for local too, because a copy shares the body
            // until one of them is pushed to.
            if (local.find(sels[i]) != want[i]) mismatches.fetch_add(1);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
    // All lookups went through the threads' own copies, yet s has the index, since it belongs to
    // the shared body.
    EXPECT_TRUE(s.index_built());
  }
}

// Only entries with a candle count. One gives its atom wherever it stands, none gives null, and
// two or more make sole_atom_or_err return their number and sole_atom_or_panic throw a Stop.
TEST(Snapshot, SoleAtom) {
  Snapshot one_priced;
  one_priced.push(Symbol("A"), std::nullopt, priced(1));
  one_priced.push(Symbol("B"), std::nullopt, overlay_only(2));
  EXPECT_EQ(one_priced.sole_atom_or_panic()->candle->close, 1);
  EXPECT_EQ(*one_priced.sole_atom_or_err(), one_priced.sole_atom_or_panic());

  Snapshot after_overlay;
  after_overlay.push(Symbol("B"), std::nullopt, overlay_only(2));
  after_overlay.push(Symbol("A"), std::nullopt, priced(1));
  EXPECT_EQ(after_overlay.sole_atom_or_panic()->candle->close, 1);

  Snapshot none;
  none.push(Symbol("A"), std::nullopt, overlay_only(1));
  none.push(Symbol("B"), std::nullopt, overlay_only(2));
  // Two entries but no candle among them: both forms answer null, and neither treats it as an
  // error.
  EXPECT_EQ(none.sole_atom_or_panic(), nullptr);
  EXPECT_EQ(*none.sole_atom_or_err(), nullptr);

  Snapshot two;
  two.push(Symbol("A"), std::nullopt, priced(1));
  two.push(Symbol("B"), std::nullopt, priced(2));
  two.push(Symbol("C"), std::nullopt, overlay_only(3));
  auto err = two.sole_atom_or_err();
  ASSERT_FALSE(err.ok());
  // The error is the number of priceable entries: 2 out of three here, and 3 after D is added.
  EXPECT_EQ(err.error(), 2u);
  two.push(Symbol("D"), std::nullopt, priced(4));
  EXPECT_EQ(two.sole_atom_or_err().error(), 3u);

  Snapshot pair;
  pair.push(Symbol("A"), std::nullopt, priced(1));
  pair.push(Symbol("B"), std::nullopt, priced(2));
  pair.push(Symbol("C"), std::nullopt, overlay_only(3));
  try {
    pair.sole_atom_or_panic();
    FAIL() << "no stop";
  } catch (const kavora::Stop& e) {
    const std::string m = e.message();
    EXPECT_EQ(m, kavora::snapshot::sole_atom_panic_message(2));
    // rfind with position 0 matches only at the start of the text, so a result of 0 means the
    // message begins with this prefix.
    EXPECT_EQ(m.rfind("Snapshot::sole_atom_or_panic: no leaf named an asset, and this bar carries 2 priceable "
                      "series \u2014 there is no single one to unpack.\n\nThis is an *unrooted* context: ",
                      0),
              0u);
    EXPECT_NE(m.find("does not reach this.\n\nTo fix, name the asset on the leaf:\n\n"
                     "- YAML \u2014 `!close { source: !pick { symbol: BTCUSDT } }`\n- "),
              std::string::npos);
    EXPECT_NE(m.find("`Pick::matching(Selector::by_symbol(..))` in place of `Pick::new()`\n\nNote this is *not* "
                     "how an absent series is reported."),
              std::string::npos);
    EXPECT_TRUE(m.ends_with("a declared symbol absent from the entire stream is refused up front, by name."));
  }
}

// The closes of a snapshot's entries, in order.
std::vector<double> closes(const Snapshot& s) {
  std::vector<double> out;
  // An entry without a candle is listed as -1, so the result has one number for each entry and
  // positions still line up.
  for (const auto& e : s.entries()) out.push_back(e.atom.candle ? e.atom.candle->close : -1);
  return out;
}

TEST(Snapshot, AssignReplacesEveryMatchWithOneEntryAtTheEnd) {
  const auto abc = [] {
    Snapshot s;
    s.push(Symbol("A"), StreamId("1h"), priced(1));
    s.push(Symbol("B"), std::nullopt, priced(2));
    s.push(Symbol("A"), StreamId("4h"), priced(3));
    return s;
  };
  // Matching entries go, the rest keep their order and the new atom comes last. With closes 1, 2,
  // 3 under A, B, A, assigning 9 to A leaves 2, 9, while A with 4h removes only the 3 and leaves
  // 1, 2, 9.
  struct Case {
    const char* name;
    Snapshot snap;
    Selector key;
    std::vector<double> want;
  } cases[] = {
      {"every A", abc(), Selector::by_symbol(Symbol("A")), {2, 9}},
      {"one of the A", abc(), Selector{Symbol("A"), StreamId("4h")}, {1, 2, 9}},
      {"no match appends", abc(), Selector::by_symbol(Symbol("C")), {1, 2, 3, 9}},
      {"empty key replaces all", abc(), Selector{}, {9}},
      {"empty body", Snapshot(), Selector::by_symbol(Symbol("A")), {9}},
      {"the sole entry",
       Snapshot::of_entries({{Symbol("A"), std::nullopt, priced(1)}}),
       Selector::by_symbol(Symbol("A")),
       {9}},
  };
  for (auto& c : cases) {
    // This second handle makes the body shared, so assign has to work on a copy, even for the sole
    // entry that could otherwise be changed in place.
    const Snapshot before = c.snap;  // a sharer sees none of it
    const std::vector<double> was = closes(before);
    c.snap.assign(c.key, priced(9));
    EXPECT_EQ(closes(c.snap), c.want) << c.name;
    EXPECT_EQ(closes(before), was) << c.name;
    // The new entry takes its keys from the selector, so an unset side of the selector is left
    // unset in the entry.
    EXPECT_EQ(c.snap.entries().back().symbol, c.key.symbol) << c.name;
    EXPECT_EQ(c.snap.entries().back().stream, c.key.stream) << c.name;
  }
  // Held alone, the sole entry named exactly takes the atom in place.
  Snapshot alone = Snapshot::of_entries({{Symbol("A"), std::nullopt, priced(1)}});
  // Kept to show that the entry does not move: the same address after assign means the body was
  // reused.
  const Atom* at = &alone.entries()[0].atom;
  alone.assign(Selector::by_symbol(Symbol("A")), priced(5));
  EXPECT_EQ(&alone.entries()[0].atom, at);
  EXPECT_EQ(closes(alone), std::vector<double>{5});
  // Over an index already built, lookups see the new layout.
  Snapshot big = wide(40);
  // Builds the index first. S1 stands at 1, 14 and 27, and all three are about to be replaced by
  // one entry at the end, so positions held from before would be wrong.
  ASSERT_NE(big.find(Selector::by_symbol(Symbol("S1"))), nullptr);
  big.assign(Selector::by_symbol(Symbol("S1")), priced(-7));
  EXPECT_EQ(big.find(Selector::by_symbol(Symbol("S1")))->candle->close, -7);
  for (const auto& sel : probes()) EXPECT_EQ(big.find(sel), linear_find(big, sel)) << sel.debug();
}

TEST(Snapshot, PushGrowsFromAnyRoom) {
  // Each room is below the 40 entries pushed, so the body has to grow, from nothing in the first
  // case.
  for (std::size_t room : {0, 1, 2, 5}) {
    Snapshot s = Snapshot::with_room(room);
    // Shares the still empty body, so the first push must move s to its own and leave this handle
    // empty.
    const Snapshot sharer = s;
    for (int i = 0; i < 40; ++i) s.push(Symbol("S" + std::to_string(i)), std::nullopt, priced(i));
    ASSERT_EQ(s.size(), 40u) << room;
    EXPECT_TRUE(sharer.empty()) << room;
    for (int i = 0; i < 40; ++i)
      EXPECT_EQ(s.find(Selector::by_symbol(Symbol("S" + std::to_string(i))))->candle->close, i) << room;
  }
}

TEST(Snapshot, BodiesMadeInBulkLiveAsLongAsTheirHandles) {
  // Enough one-entry bars to fill several blocks, some of them kept past
  // the arena and the rest of the list.
  std::vector<Snapshot> kept;
  {
    // Declared before bars, so the bars are destroyed first and then the arena. The handles in
    // kept outlive both and must keep their bodies usable.
    kavora::snapshot::BodyArena arena;
    std::vector<Snapshot> bars;
    for (int i = 0; i < 40000; ++i) {
      Snapshot s = arena.with_room(1);
      s.push(Symbol("A"), std::nullopt, priced(i));
      bars.push_back(std::move(s));
    }
    // Takes positions 0, 9973, 19946, 29919 and 39892, five bars spread across the list.
    for (std::size_t i = 0; i < bars.size(); i += 9973) kept.push_back(bars[i]);
    // Bodies of several entries, one too large for a block, and one pushed
    // past its room (it leaves the block).
    for (std::size_t n : {3, 40, 5000}) {
      Snapshot s = arena.with_room(n);
      for (std::size_t i = 0; i < n; ++i) s.push(Symbol("S" + std::to_string(i)), std::nullopt, priced(i));
      kept.push_back(s);
    }
    Snapshot over = arena.with_room(1);
    over.push(Symbol("A"), std::nullopt, priced(1));
    over.push(Symbol("B"), std::nullopt, priced(2));
    kept.push_back(over);
  }
  // Five bars from the list, then those of 3, 40 and 5000 entries at 5 to 7, and the one pushed
  // past its room at 8. The checks below rely on this order.
  ASSERT_EQ(kept.size(), 9u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(closes(kept[k]), std::vector<double>{k * 9973.0}) << k;
  EXPECT_EQ(closes(kept[5]), (std::vector<double>{0, 1, 2}));
  for (std::size_t k = 6; k < 8; ++k) {
    const Snapshot& s = kept[k];
    for (std::size_t i = 0; i < s.size(); i += 7)
      EXPECT_EQ(s.find(Selector::by_symbol(Symbol("S" + std::to_string(i))))->candle->close, i);
    // Both bars here, of 40 and 5000 entries, are large enough for the index, so bodies from the
    // arena can carry one too.
    EXPECT_TRUE(s.index_built());
  }
  EXPECT_EQ(closes(kept[8]), (std::vector<double>{1, 2}));
  // Copy-on-write holds for them as for any body.
  Snapshot copy = kept[0];
  copy.push(Symbol("B"), std::nullopt, priced(1));
  EXPECT_EQ(kept[0].size(), 1u);
  // Dropped on other threads, in any order.
  std::vector<std::thread> threads;
  // Each thread owns copies of three handles, 0 to 2, 3 to 5 and 6 to 8. kept.clear() below runs
  // alongside them, so the last handle to a body may be dropped on either side.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back(
        [mine = std::vector<Snapshot>(kept.begin() + t * 3, kept.begin() + t * 3 + 3)]() mutable { mine.clear(); });
  kept.clear();
  for (auto& t : threads) t.join();
}

}  // namespace
