/*
 * Checks the payload layer, which puts typed chains behind one interface that takes and returns
 * tagged values. An input is matched against the chain's input type, widened where that is allowed
 * (a candle to an atom, either of them to a snapshot), and otherwise refused with a Stop that
 * leaves the chain as it was. Outputs, bar counts, saved state and clones must come through the
 * wrapper as the chain inside gives them. The tests share kSamples, indexed by PayloadType value,
 * and stop_text, which turns a refusal into text to compare.
 */
#include <gtest/gtest.h>

#include <functional>

#include "indicators/control/unstable.hpp"
#include "runtime/any_chain.hpp"
#include "runtime/payload.hpp"
#include "runtime/fixtures.hpp"

namespace kavora::testing::rt {
namespace {

using runtime::PayloadIndicator;
using runtime::PayloadType;
using runtime::PayloadValue;
namespace chain = runtime::chain;

// Runs f and hands back the message of the Stop it throws. Other exceptions pass through and fail
// the test on their own.
std::string stop_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Stop& e) {
    return e.message();
  }
  // Differs from every expected message, so a call that should have been refused fails the
  // comparison with readable text.
  return "<no stop>";
}

// The close of the entry named BTC.
class BtcClose : public LastOutput<Snapshot, double> {
 public:
  std::optional<double> update(const Snapshot& s) {
    const Atom* a = s.find(Selector::by_symbol(Symbol("BTC")));
    // Overwritten on each row: a snapshot without BTC, or with a BTC entry that has no candle,
    // clears the value instead of keeping the last close.
    value_ = a && a->candle ? std::optional<double>(a->candle->close) : std::nullopt;
    return value_;
  }
};

// The order must follow the PayloadType enumerators, since tests use the index as the type (2 is
// Atom, 3 Candle, 6 Snapshot). Their closes are 1, 2 and 3, so a sum shows which samples were
// read.
const PayloadValue kSamples[] = {
    PayloadValue(1.5),
    PayloadValue(true),
    PayloadValue(Atom::of_candle(Candle{1, 1, 1, 1, 1})),
    PayloadValue(Candle{2, 2, 2, 2, 2}),
    PayloadValue(market::make_str("s")),
    PayloadValue(Timestamp(5)),
    PayloadValue(Snapshot::of_atom(Atom::of_candle(Candle{3, 3, 3, 3, 3}))),
};

TEST(Payload, TypeNames) {
  const char* names[] = {"Real", "Bool", "Atom", "Candle", "Str", "Time", "Snapshot"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_STREQ(runtime::payload_type_name(static_cast<PayloadType>(i)), names[i]);
    EXPECT_EQ(static_cast<int>(runtime::payload_type_of(kSamples[i])), i);
  }
}

TEST(Payload, SnapshotInputAcceptsAtomsAndCandles) {
  // Summer keeps a running sum of closes, so each accepted input shows in the total: 3 from the
  // snapshot, 3 + 1 = 4 after the atom, 4 + 2 = 6 after the candle.
  auto p = chain::any(Summer(1)).into_payload();
  EXPECT_EQ(p->input_type(), PayloadType::Snapshot);
  EXPECT_EQ(p->output_type(), PayloadType::Real);
  auto a = p->update(kSamples[6]);
  ASSERT_TRUE(a && std::holds_alternative<double>(*a));
  EXPECT_EQ(std::get<double>(*a), 3.0);
  EXPECT_EQ(std::get<double>(*p->update(kSamples[2])), 4.0);  // Atom
  EXPECT_EQ(std::get<double>(*p->update(kSamples[3])), 6.0);  // Candle
  EXPECT_EQ(std::get<double>(*p->value()), 6.0);
  // Real, Bool, Str and Time have no widening to a snapshot, so each must stop and name the type
  // it was given.
  for (int i : {0, 1, 4, 5}) {
    const std::string got = runtime::payload_type_name(static_cast<PayloadType>(i));
    EXPECT_EQ(stop_text([&] { p->update(kSamples[i]); }),
              "PayloadIndicator input type mismatch: expected Snapshot, got " + got);
  }
  EXPECT_EQ(std::get<double>(*p->value()), 6.0);  // a refused input advances nothing

  // A pick by symbol sees one unnamed entry when fed an atom.
  auto pick = chain::any(BtcClose()).into_payload();
  // Only this snapshot carries the symbol. An atom or candle wrapped on the way in has no name to
  // match, so the pick gives an absent output, not a Stop.
  Snapshot named;
  named.push(Symbol("BTC"), std::nullopt, Atom::of_candle(Candle{9, 9, 9, 9, 9}));
  EXPECT_EQ(std::get<double>(*pick->update(PayloadValue(named))), 9.0);
  EXPECT_FALSE(pick->update(kSamples[2]).has_value());
  EXPECT_FALSE(pick->update(kSamples[3]).has_value());
}

TEST(Payload, AtomAndRealInputs) {
  auto atom = runtime::into_payload(runtime::erase(AtomClose()));
  EXPECT_EQ(atom->input_type(), PayloadType::Atom);
  EXPECT_EQ(atom->output_type(), PayloadType::Real);
  EXPECT_EQ(std::get<double>(*atom->update(kSamples[2])), 1.0);
  EXPECT_EQ(std::get<double>(*atom->update(kSamples[3])), 2.0);  // a candle as an atom
  // Widening goes one way: a candle can become an atom, but a snapshot is not narrowed to one,
  // even when it holds a single entry.
  EXPECT_EQ(stop_text([&] { atom->update(kSamples[6]); }),
            "PayloadIndicator input type mismatch: expected Atom, got Snapshot");
  EXPECT_EQ(stop_text([&] { atom->update(kSamples[0]); }),
            "PayloadIndicator input type mismatch: expected Atom, got Real");

  auto real = runtime::into_payload(runtime::erase(Scale(2.0)));
  EXPECT_EQ(real->input_type(), PayloadType::Real);
  EXPECT_EQ(std::get<double>(*real->update(PayloadValue(4.0))), 8.0);
  // No numeric conversion takes place: true is not read as 1.0.
  EXPECT_EQ(stop_text([&] { real->update(kSamples[1]); }),
            "PayloadIndicator input type mismatch: expected Real, got Bool");
  EXPECT_EQ(stop_text([&] { real->update(kSamples[2]); }),
            "PayloadIndicator input type mismatch: expected Real, got Atom");
}

TEST(Payload, OutputTypesOfEveryVariant) {
  struct Case {
    runtime::AnyChain chain;
    PayloadType out;
  };
  Case cases[] = {
      {chain::any(Summer()), PayloadType::Real},
      {chain::any(Const<bool>(true)), PayloadType::Bool},
      {chain::any(FirstOf<Atom>()), PayloadType::Atom},
      {chain::any(FirstOf<Candle>()), PayloadType::Candle},
      {chain::any(FirstOf<runtime::SharedStr>()), PayloadType::Str},
      {chain::any(FirstOf<Timestamp>()), PayloadType::Time},
  };
  for (auto& c : cases) {
    // into_payload consumes the chain, hence the move and the non-const loop variable.
    auto p = std::move(c.chain).into_payload();
    EXPECT_EQ(p->input_type(), PayloadType::Snapshot);
    EXPECT_EQ(p->output_type(), c.out);
    auto y = p->update(PayloadValue(bar(2.0, 7)));
    ASSERT_TRUE(y.has_value());
    // The tag of the value actually produced must agree with the output_type announced before any
    // row was fed.
    EXPECT_EQ(runtime::payload_type_of(*y), c.out);
  }
  // Absent stays absent.
  auto rising = chain::any(Rising()).into_payload();
  // The first row gives no output, and the wrapper must pass that on as an empty optional. The
  // close then goes from 2 to 5, which gives true.
  EXPECT_FALSE(rising->update(kSamples[3]).has_value());
  EXPECT_FALSE(rising->value().has_value());
  EXPECT_TRUE(std::get<bool>(*rising->update(PayloadValue(Candle{5, 5, 5, 5, 5}))));
}

TEST(Payload, CountsStateAndClones) {
  // Warm-up plus unstable bars would be kCountMax + 4 here, so stable_bars must stop at kCountMax
  // instead of running past it.
  auto p = chain::any(Summer(kCountMax - 1, 5)).into_payload();
  EXPECT_EQ(p->warm_up_bars(), kCountMax - 1);
  EXPECT_EQ(p->unstable_bars(), 5u);
  EXPECT_EQ(p->stable_bars(), kCountMax);
  // Under unstable() the 30 unstable bars no longer count, which leaves the warm-up of 20 and not
  // 50.
  auto u = indicators::unstable(chain::any(Summer(20, 30))).into_payload();
  EXPECT_EQ(u->stable_bars(), 20u);

  // The saved document is the chain's own: it loads into the bare chain and back.
  auto q = chain::any(Summer(1)).into_payload();
  q->update(kSamples[2]);
  q->update(kSamples[3]);
  // The sum travels through three holders: q reaches 1 + 2 = 3, the bare chain loads it and adds
  // 10 for 13, and r loads that and adds 1 for 14.
  SnapChain<double> bare = snap(Summer(1));
  ASSERT_TRUE(bare.load_state(q->save_state()).ok());
  EXPECT_TRUE(json::strict_equal(bare.save_state(), q->save_state()));
  bare.update(bar(10));
  auto r = chain::any(Summer(1)).into_payload();
  ASSERT_TRUE(r->load_state(bare.save_state()).ok());
  EXPECT_EQ(std::get<double>(*r->update(kSamples[2])), 14.0);
  EXPECT_EQ(r->load_state(Json(3)).error(), "expected a state object, got 3");

  // The clone owns its state: q moves on to 4 and is then reset, while the clone stays at 3 and
  // goes on to 3 + 2 = 5.
  auto clone = q->dyn_clone();
  q->update(kSamples[2]);
  EXPECT_EQ(std::get<double>(*clone->value()), 3.0);
  EXPECT_EQ(std::get<double>(*q->value()), 4.0);
  q->reset();
  EXPECT_FALSE(q->value().has_value());
  EXPECT_EQ(std::get<double>(*clone->update(kSamples[3])), 5.0);
}

TEST(Payload, ConstantAdapters) {
  // A constant still declares an input type, Atom, and applies the same input check, although its
  // value does not depend on the row.
  runtime::ConstAdapter<double> k(2.5);
  EXPECT_EQ(k.input_type(), PayloadType::Atom);
  EXPECT_EQ(k.output_type(), PayloadType::Real);
  EXPECT_EQ(std::get<double>(*k.value()), 2.5);
  EXPECT_EQ(std::get<double>(*k.update(kSamples[2])), 2.5);
  EXPECT_EQ(std::get<double>(*k.update(kSamples[3])), 2.5);
  EXPECT_EQ(k.warm_up_bars(), 0u);
  EXPECT_EQ(k.unstable_bars(), 0u);
  EXPECT_EQ(k.stable_bars(), 0u);
  EXPECT_TRUE(k.save_state().is_null());
  // There is no state to restore, so the document is accepted whatever it holds.
  EXPECT_TRUE(k.load_state(Json(7)).ok());
  EXPECT_EQ(stop_text([&] { k.update(kSamples[6]); }),
            "PayloadIndicator input type mismatch: expected Atom, got Snapshot");

  runtime::ConstAdapter<runtime::SharedStr> s(market::make_str("venue"));
  EXPECT_EQ(s.output_type(), PayloadType::Str);
  auto v = s.update(kSamples[2]);
  auto clone = s.dyn_clone();
  EXPECT_EQ(*std::get<runtime::SharedStr>(*v), "venue");
  // The text is shared, not copied.
  EXPECT_EQ(std::get<runtime::SharedStr>(*clone->value()).get(), std::get<runtime::SharedStr>(*v).get());
  // The check looks at the input type alone: a Str is refused even though this adapter's output is
  // a Str.
  EXPECT_EQ(stop_text([&] { s.update(kSamples[4]); }), "PayloadIndicator input type mismatch: expected Atom, got Str");
}

}  // namespace
}  // namespace kavora::testing::rt
