/*
 * Checks that the indicator kernels can be saved to JSON in the middle of a run and continued from
 * it. The tests pin the saved form, the messages for records that do not load, the slot layout
 * after loading, and what becomes of NaN and infinity. A restore goes through load_core, which
 * takes a freshly configured kernel and the saved JSON and gives back either the restored kernel
 * or a message. The resume tests then feed the restored and the uninterrupted kernel the same
 * remaining samples and compare them step by step, because restored slots and running sums decide
 * how later results round.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "indicators/kernels/ema_state.hpp"
#include "indicators/kernels/wilder_state.hpp"
#include "indicators/kernels/wma_state.hpp"
#include "indicators/kernels/window_covariance.hpp"
#include "indicators/kernels/window_extreme.hpp"
#include "indicators/kernels/window_quantile.hpp"
#include "indicators/kernels/window_stats.hpp"
#include "fixtures.hpp"
#include "runtime/state.hpp"

namespace ki = kavora::indicators;
namespace json = kavora::json;
using namespace kavora::kernel_test;
using kavora::Json;

namespace {

// Restores `saved` (JSON text) into a kernel of the given kind configured
// with period P; returns the message, or "" on success.
std::string restore_error(const std::string& kind, std::size_t P, const char* saved) {
  // The text must be well-formed JSON, since parse dereferences the parser's result; the failures
  // under test come from load_core. The kernel built with P carries the configured period that the
  // saved one is compared with.
  const Json j = parse(saved);
  if (kind == "stats") return error_of(ki::WindowStats::load_core(ki::WindowStats(P), j));
  if (kind == "cov") return error_of(ki::WindowCovariance::load_core(ki::WindowCovariance(P), j));
  if (kind == "wma") return error_of(ki::WmaState::load_core(ki::WmaState(P), j));
  if (kind == "quantile") return error_of(ki::WindowQuantile::load_core(ki::WindowQuantile(P), j));
  if (kind == "max") return error_of(ki::WindowMax::load_core(ki::WindowMax(P), j));
  if (kind == "min") return error_of(ki::WindowMin::load_core(ki::WindowMin(P), j));
  if (kind == "wilder") return error_of(ki::WilderState::load_core(ki::WilderState(P), j));
  if (kind == "ema") return error_of(ki::EmaState::load_core(ki::EmaState(P), j));
  // Not empty, so a row with a mistyped kind cannot pass for a successful restore.
  return "unknown kind";
}

// Rows that expect this text must save at period 14 and configure 20, because both numbers are
// part of it.
const std::string kPeriodChanged =
    "state was saved at period 14 but this run is configured with period 20 — resuming continues the same "
    "strategy, so the document must not have changed";

// A JSON text round trip, as a resumed run reads its document.
Json through_text(const Json& j) { return parse(json::compact(j).c_str()); }

}  // namespace

// Pins the JSON each kernel writes, since saved documents must stay readable by later runs.
// Windows are written oldest first, whatever slot the samples occupy.
TEST(KernelState, SavedForms) {
  ki::WindowStats s(3);
  // The fourth sample overwrites slot 0, so the slots hold 4, 2, 3 while the saved window reads 2,
  // 3, 4 and the sum is 9.
  for (double x : {1, 2, 3, 4}) s.update(x);
  // The full window's oldest sample sits in slot 1: "head" records it.
  EXPECT_TRUE(
      json::strict_equal(s.save_state(), parse(R"({"period": 3, "window": [2.0, 3.0, 4.0], "sum": 9.0, "head": 1})")));
  // The text form also fixes what a structural comparison leaves open: keys come out in
  // alphabetical order and whole doubles keep their ".0".
  EXPECT_EQ(json::compact(s.save_state()), R"({"head":1,"period":3,"sum":9.0,"window":[2.0,3.0,4.0]})");
  // A window that is not yet full has its oldest sample in slot 0, so no "head" is written.
  // Sealing adds nothing here because each number is finite.
  ki::WindowStats partial(3);
  partial.update(1);
  EXPECT_EQ(json::compact(::kavora::runtime::state::sealed(partial.save_state())),
            R"({"period":3,"sum":1.0,"window":[1.0]})");

  ki::WindowCovariance c(2);
  c.update(1, 2);
  c.update(3, 6);
  // The pair (1, 2) is evicted, leaving sum_x = 3 + 5 = 8, while the NaN makes sum_y NaN. JSON has
  // no NaN, so both places become null and sealing lists their paths under "non_finite";
  // "window/1/1" is the second half of the second pair.
  c.update(5, std::nan(""));
  EXPECT_TRUE(json::strict_equal(
      ::kavora::runtime::state::sealed(c.save_state()),
      parse(R"({"period": 2, "window": [[3.0, 6.0], [5.0, null]], "sum_x": 8.0, "sum_y": null, "head": 1,
                                         "non_finite": {"sum_y": "NaN", "window/1/1": "NaN"}})")));

  ki::WmaState w(3);
  // The weights rise from oldest to newest: 2*1 + 3*2 + 4*3 = 20.
  for (double x : {1, 2, 3, 4}) w.update(x);
  EXPECT_TRUE(json::strict_equal(w.save_state(),
                                 parse(R"({"period": 3, "window": [2.0, 3.0, 4.0], "sum": 9.0, "weighted": 20.0})")));

  ki::WindowQuantile q(3);
  // The 5 is evicted. "window" keeps arrival order, which later evictions need, and "sorted" holds
  // the same three samples by value.
  for (double x : {5, 1, 3, 1}) q.update(x);
  EXPECT_TRUE(json::strict_equal(q.save_state(),
                                 parse(R"({"period": 3, "window": [1.0, 3.0, 1.0], "sorted": [1.0, 1.0, 3.0]})")));

  ki::WindowMax m(3);
  // The entries are pairs of sample index and value. The 3 at index 1 removes the smaller 1 before
  // it, but the 2 stays, because it can become the maximum once the 3 expires.
  for (double x : {1, 3, 2}) m.update(x);
  EXPECT_TRUE(json::strict_equal(m.save_state(), parse(R"({"period": 3, "deque": [[1, 3.0], [2, 2.0]], "count": 3})")));

  ki::WilderState r(3);
  // One of three seeding samples has been seen, so there is a sum but no value yet.
  r.update(1);
  EXPECT_TRUE(json::strict_equal(r.save_state(), parse(R"({"period": 3, "seen": 1, "sum": 1.0, "value": null})")));

  // The smoothing factor is 2 / (period + 1), here 2 / 10 = 0.2. It is saved in place of the
  // period, and the first sample becomes the value unchanged.
  ki::EmaState e(9);
  EXPECT_TRUE(json::strict_equal(e.save_state(), parse(R"({"alpha": 0.2, "value": null})")));
  e.update(10);
  EXPECT_TRUE(json::strict_equal(e.save_state(), parse(R"({"alpha": 0.2, "value": 10.0})")));
}

// The rows also fix the order of the checks, because a record with two faults reports just one.
// Shape and field types come first, then a zero period, then the sample count or deque entries
// against the saved period, and last the saved period against the configured one. Moving a check
// changes which message a user sees.
TEST(KernelState, RestoreMessages) {
  // One restore attempt: `configured` is the period of the running kernel, `saved` the JSON text,
  // and an empty `message` means the restore must succeed.
  struct Case {
    const char* kind;
    std::size_t configured;
    const char* saved;
    // A std::string and not a pointer like its neighbours, so that rows can use kPeriodChanged
    // directly.
    std::string message;
  } cases[] = {
      // Reading the record.
      {"stats", 3, "3", "invalid type: integer `3`, expected struct WindowStatsRepr"},
      {"stats", 3, "null", "invalid type: null, expected struct WindowStatsRepr"},
      {"stats", 3, "\"x\"", "invalid type: string \"x\", expected struct WindowStatsRepr"},
      {"cov", 3, "true", "invalid type: boolean `true`, expected struct WindowCovarianceRepr"},
      {"wma", 3, "1.5", "invalid type: floating point `1.5`, expected struct WmaStateRepr"},
      {"quantile", 3, "null", "invalid type: null, expected struct WindowQuantileRepr"},
      {"max", 3, "null", "invalid type: null, expected struct WindowExtremeRepr"},
      {"min", 3, "7", "invalid type: integer `7`, expected struct WindowExtremeRepr"},
      {"wilder", 3, "null", "invalid type: null, expected struct WilderState"},
      {"ema", 3, "null", "invalid type: null, expected struct EmaState"},
      {"stats", 3, "{}", "missing field `period`"},
      {"stats", 3, R"({"period": 3, "window": []})", "missing field `sum`"},
      {"cov", 3, R"({"period": 3, "window": [], "sum_x": 0})", "missing field `sum_y`"},
      {"wma", 3, R"({"period": 3, "window": [], "sum": 0})", "missing field `weighted`"},
      {"quantile", 3, R"({"period": 3, "sorted": []})", "missing field `window`"},
      {"max", 3, R"({"period": 3, "deque": []})", "missing field `count`"},
      {"wilder", 3, R"({"period": 3, "sum": 0})", "missing field `seen`"},
      {"ema", 3, R"({"value": 1})", "missing field `alpha`"},
      {"stats", 3, "[3, []]", "invalid length 2, expected struct WindowStatsRepr with 3 elements"},
      {"cov", 3, "[3, []]", "invalid length 2, expected struct WindowCovarianceRepr with 4 elements"},
      {"wma", 3, "[]", "invalid length 0, expected struct WmaStateRepr with 4 elements"},
      {"quantile", 3, "[3]", "invalid length 1, expected struct WindowQuantileRepr with 2 elements"},
      {"max", 3, "[3, []]", "invalid length 2, expected struct WindowExtremeRepr with 3 elements"},
      {"wilder", 3, "[3, 0, 0]", "invalid length 3, expected struct WilderState with 4 elements"},
      {"ema", 3, "[0.5]", "invalid length 1, expected struct EmaState with 2 elements"},
      {"stats", 3, "[3, [], 0, 1]", "invalid length 4, expected fewer elements in array"},
      {"quantile", 3, "[3, [], []]", "invalid length 3, expected fewer elements in array"},
      {"ema", 3, "[0.5, null, 1]", "invalid length 3, expected fewer elements in array"},
      // Value types.
      {"stats", 3, R"({"period": -1, "window": [], "sum": 0})", "invalid value: integer `-1`, expected u64"},
      {"stats", 3, R"({"period": 3.0, "window": [], "sum": 0})", "invalid type: floating point `3.0`, expected u64"},
      {"stats", 3, R"({"period": 3, "window": null, "sum": 0})", "invalid type: null, expected a sequence"},
      {"stats", 3, R"({"period": 3, "window": [1, "a"], "sum": 0})", "invalid type: string \"a\", expected f64"},
      {"stats", 3, R"({"period": 3, "window": [], "sum": "x"})", "invalid type: string \"x\", expected f64"},
      {"wilder", 3, R"({"period": 3, "seen": true, "sum": 0})", "invalid type: boolean `true`, expected u64"},
      {"wilder", 3, R"({"period": 3, "seen": 0, "sum": 0, "value": "v"})", "invalid type: string \"v\", expected f64"},
      {"cov", 3, R"({"period": 3, "window": [5], "sum_x": 0, "sum_y": 0})",
       "invalid type: integer `5`, expected a tuple of size 2"},
      {"cov", 3, R"({"period": 3, "window": [[1]], "sum_x": 0, "sum_y": 0})",
       "invalid length 1, expected a tuple of size 2"},
      {"cov", 3, R"({"period": 3, "window": [[1, 2, 3]], "sum_x": 0, "sum_y": 0})",
       "invalid length 3, expected fewer elements in array"},
      {"cov", 3, R"({"period": 3, "window": [[1, {}]], "sum_x": 0, "sum_y": 0})", "invalid type: map, expected f64"},
      {"max", 3, R"({"period": 3, "deque": [[-1, 2]], "count": 1})", "invalid value: integer `-1`, expected u64"},
      {"max", 3, R"({"period": 3, "deque": [[0.5, 2]], "count": 1})",
       "invalid type: floating point `0.5`, expected u64"},
      {"max", 3, R"({"period": 3, "deque": [[0, "x"]], "count": 1})", "invalid type: string \"x\", expected f64"},
      {"max", 3, R"({"period": 3, "deque": [[0]], "count": 1})", "invalid length 1, expected a tuple of size 2"},
      {"max", 3, R"({"period": 3, "deque": [], "count": -2})", "invalid value: integer `-2`, expected u64"},
      // Present fields are read (objects in key order) before absent ones are reported.
      {"stats", 3, R"({"period": 3, "sum": "x"})", "invalid type: string \"x\", expected f64"},
      {"stats", 3, R"({"period": 3, "window": ["w"], "sum": "x"})", "invalid type: string \"x\", expected f64"},
      {"stats", 3, R"([3, ["w"], "x"])", "invalid type: string \"w\", expected f64"},
      // Checks against the saved and the configured period.
      {"stats", 3, R"({"period": 0, "window": [], "sum": 0})", "window period must be greater than zero"},
      {"cov", 3, R"({"period": 0, "window": [], "sum_x": 0, "sum_y": 0})", "window period must be greater than zero"},
      {"quantile", 3, R"({"period": 0, "window": []})", "window period must be greater than zero"},
      {"wma", 3, R"({"period": 0, "window": [], "sum": 0, "weighted": 0})", "WMA period must be greater than zero"},
      {"max", 3, R"({"period": 0, "deque": [], "count": 0})", "window period must be greater than zero"},
      {"stats", 3, R"({"period": 2, "window": [1, 2, 3], "sum": 6})",
       "window holds 3 samples, more than its period of 2"},
      {"cov", 2, R"({"period": 1, "window": [[1, 1], [2, 2]], "sum_x": 3, "sum_y": 3})",
       "window holds 2 samples, more than its period of 1"},
      {"wma", 3, R"({"period": 2, "window": [1, 2, 3], "sum": 6, "weighted": 14})",
       "window holds 3 samples, more than its period of 2"},
      {"quantile", 3, R"({"period": 1, "window": [1, 2]})", "window holds 2 samples, more than its period of 1"},
      // n > p is reported before the configured period is compared.
      {"stats", 20, R"({"period": 1, "window": [1, 2], "sum": 3})",
       "window holds 2 samples, more than its period of 1"},
      {"stats", 20, R"({"period": 14, "window": [], "sum": 0})", kPeriodChanged},
      {"cov", 20, R"({"period": 14, "window": [], "sum_x": 0, "sum_y": 0})", kPeriodChanged},
      {"wma", 20, R"({"period": 14, "window": [], "sum": 0, "weighted": 0})", kPeriodChanged},
      {"quantile", 20, R"({"period": 14, "window": [1]})", kPeriodChanged},
      {"max", 20, R"({"period": 14, "deque": [], "count": 0})", kPeriodChanged},
      {"min", 20, R"({"period": 14, "deque": [[3, 1]], "count": 4})", kPeriodChanged},
      {"wilder", 20, R"({"period": 14, "seen": 0, "sum": 0})", kPeriodChanged},
      // Deque entries.
      {"max", 3, R"({"period": 3, "deque": [[2, 9], [4, 7]], "count": 5})", ""},
      {"max", 3, R"({"period": 3, "deque": [[1, 9]], "count": 5})",
       "window entry index 1 fell out of the 3-sample window ending at 5"},
      {"max", 3, R"({"period": 3, "deque": [[5, 9]], "count": 5})",
       "window entry index 5 is not behind the sample count 5"},
      {"min", 3, R"({"period": 3, "deque": [[3, 9], [3, 7]], "count": 5})",
       "window entries are not in increasing index order"},
      {"min", 3, R"({"period": 3, "deque": [[4, 9], [3, 7]], "count": 5})",
       "window entries are not in increasing index order"},
      {"max", 3, R"({"period": 3, "deque": [[0, 1]], "count": 0})",
       "window entry index 0 is not behind the sample count 0"},
      // Entry checks come before the period comparison.
      {"max", 20, R"({"period": 3, "deque": [[1, 9]], "count": 5})",
       "window entry index 1 fell out of the 3-sample window ending at 5"},
      // Wilder: a seeding count beyond the period could never yield a value.
      {"wilder", 3, R"({"period": 3, "seen": 4, "sum": 0})", "seeding has seen 4 samples, more than its period of 3"},
      {"wilder", 3, R"({"period": 3, "seen": 1, "sum": 0, "value": 5})", ""},
      // EMA smoothing factor.
      {"ema", 7, R"({"alpha": 0.2, "value": 1})",
       "state was saved with a smoothing factor of 0.2 but this run is configured with 0.25 — resuming continues "
       "the same strategy, so the document must not have changed"},
      {"ema", 1, R"({"alpha": 0.5})",
       "state was saved with a smoothing factor of 0.5 but this run is configured with 1 — resuming continues the "
       "same strategy, so the document must not have changed"},
      {"ema", 9, R"({"alpha": null, "value": 1})",
       "state was saved with a smoothing factor of NaN but this run is configured with 0.2 — resuming continues "
       "the same strategy, so the document must not have changed"},
      {"ema", 9, R"({"alpha": 0.2000000000000001})",
       "state was saved with a smoothing factor of 0.2000000000000001 but this run is configured with 0.2 — "
       "resuming continues the same strategy, so the document must not have changed"},
      {"ema", 1, R"([1, 3])", ""},
  };
  // EXPECT and not ASSERT, so one wrong message does not hide the rows after it; the kind and the
  // saved text identify the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(restore_error(c.kind, c.configured, c.saved), c.message) << c.kind << " " << c.saved;
}

// Separates what a restore takes over as written from what it rebuilds. Sums, counts, deque
// entries and the head are taken from the record, while the quantile kernel's sorted copy is
// derived from its window.
TEST(KernelState, RestoredLayoutAndTakenAsSaved) {
  // Samples in slots 0..n-1 with head 0; the sum is taken as saved.
  auto s = ki::WindowStats::load_core(ki::WindowStats(3), parse(R"({"period": 3, "window": [2, 3, 4], "sum": 100})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->window().head(), 0u);
  EXPECT_EQ(std::vector<double>(s->window().slots().begin(), s->window().slots().end()),
            (std::vector<double>{2, 3, 4}));
  // The samples add up to 9, yet 100 must survive: a running sum carries the rounding of its whole
  // history, and adding the window up again would lose it.
  EXPECT_EQ(s->sum(), 100.0);
  // Array form, extra keys ignored.
  auto a = ki::WindowStats::load_core(ki::WindowStats(3), parse(R"([3, [1], 1])"));
  // The array form lists period, window and sum in that order, without a head.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->len(), 1u);
  // A full window saved with its oldest sample in slot 2 comes back in the same slots.
  auto x = ki::WindowStats::load_core(ki::WindowStats(3),
                                      parse(R"({"period": 3, "window": [2, 3, 4], "sum": 9, "head": 2})"));
  ASSERT_TRUE(x) << x.error();
  EXPECT_EQ(x->window().head(), 2u);
  // Logical item i goes to slot (2 + i) mod 3, so 2 lands in slot 2, 3 in slot 0 and 4 in slot 1.
  EXPECT_EQ(std::vector<double>(x->window().slots().begin(), x->window().slots().end()),
            (std::vector<double>{3, 4, 2}));
  // Head values that must be refused: a nonzero head in a window that is not full, a head outside
  // slots 0 to 2, and a negative one. Unlike the type errors for the required fields, the message
  // for a mistyped head names its field.
  for (const auto& [doc, message] : std::vector<std::pair<const char*, const char*>>{
           {R"({"period": 3, "window": [2, 3], "sum": 5, "head": 1})",
            "window head 1 needs a full window, but it holds 2 of 3 samples"},
           {R"({"period": 3, "window": [2, 3, 4], "sum": 9, "head": 3})", "window head 3 lies outside its period of 3"},
           {R"({"period": 3, "window": [2, 3, 4], "sum": 9, "head": -1})",
            "field `head`: invalid value: integer `-1`, expected u64"}}) {
    auto bad = ki::WindowStats::load_core(ki::WindowStats(3), parse(doc));
    // The check has to be fatal, because the next line reads the error, which exists only when the
    // load failed.
    ASSERT_FALSE(bad) << doc;
    EXPECT_EQ(bad.error(), message);
  }

  // A quantile window's sorted copy is rebuilt from the window.
  auto q = ki::WindowQuantile::load_core(ki::WindowQuantile(3),
                                         parse(R"({"period": 3, "window": [5, 1, 3], "sorted": [9, 9]})"));
  ASSERT_TRUE(q);
  EXPECT_EQ(std::vector<double>(q->sorted().begin(), q->sorted().end()), (std::vector<double>{1, 3, 5}));
  // The window order is still 5, 1, 3, so the 5 is evicted although it is the largest value. This
  // shows that arrival order and sorted copy were restored consistently.
  q->update(0);
  EXPECT_EQ(std::vector<double>(q->sorted().begin(), q->sorted().end()), (std::vector<double>{0, 1, 3}));

  // Extreme entries and count as saved; values are not checked for order.
  auto m = ki::WindowMax::load_core(ki::WindowMax(3), parse(R"({"period": 3, "deque": [[2, 9], [4, 7]], "count": 5})"));
  ASSERT_TRUE(m);
  // The count is the index the next sample will get. With 5 samples seen, a window of 3 covers
  // indices 2 to 4, so the entry at index 2 is still valid.
  EXPECT_EQ(m->count(), 5u);
  EXPECT_EQ(m->front().index, 2u);
  EXPECT_EQ(m->update(8), std::optional<double>(8.0));  // index 2 expires; 8 dominates 7

  // Pairs go through from_logical.
  auto c =
      ki::WindowCovariance::load_core(ki::WindowCovariance(2),
                                      parse(R"({"period": 2, "window": [[1, 2], [3, 6]], "sum_x": 4, "sum_y": 8})"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->full());
  // The means are 2 and 4, so the products of the deviations are 2 and 2; their sum 4 divided by
  // the 2 samples gives 2, a population covariance.
  EXPECT_EQ(c->moments().cov, 2.0);

  // An EMA state without a value restores unseeded; the factor stays.
  auto e = ki::EmaState::load_core(ki::EmaState(9), parse(R"({"alpha": 0.2})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value(), std::nullopt);
  // Unseeded means that the next sample is returned as it is, not blended with an assumed zero.
  EXPECT_EQ(e->update(3), 3.0);

  // Wilder: seen, sum and value as saved.
  auto w = ki::WilderState::load_core(ki::WilderState(3), parse(R"({"period": 3, "seen": 2, "sum": 10})"));
  ASSERT_TRUE(w);
  // The third sample completes the seeding: (10 + 2) / 3 = 4.
  EXPECT_EQ(w->update(2), std::optional<double>(4.0));
}

// These states are saved without sealing, so each non-finite number is a bare null in the text,
// and the loader must decide from the other fields what that null means.
TEST(KernelState, NonFiniteValuesLoadBack) {
  const double nan = std::nan("");
  // Sums and samples saved as null restore as NaN.
  ki::WindowStats s(2);
  // The NaN has already left the window of 2, but subtracting it from the running sum leaves NaN.
  // The restored sum must still be NaN and not the 3 that the visible samples would give.
  for (double x : {nan, 1.0, 2.0}) s.update(x);
  auto rs = ki::WindowStats::load_core(ki::WindowStats(2), through_text(s.save_state()));
  ASSERT_TRUE(rs) << rs.error();
  EXPECT_TRUE(std::isnan(rs->sum()));
  auto rn = ki::WindowStats::load_core(ki::WindowStats(2), parse(R"({"period": 2, "window": [null, 1], "sum": 1})"));
  ASSERT_TRUE(rn);
  EXPECT_TRUE(std::isnan(rn->window()[0]));

  ki::WindowCovariance c(2);
  // A bare null cannot tell infinity from NaN, so the infinite sum comes back as NaN.
  c.update(INFINITY, 1);
  auto rc = ki::WindowCovariance::load_core(ki::WindowCovariance(2), through_text(c.save_state()));
  ASSERT_TRUE(rc) << rc.error();
  EXPECT_TRUE(std::isnan(rc->sum_x()));

  ki::WindowMax m(2);
  m.update(nan);
  auto rm = ki::WindowMax::load_core(ki::WindowMax(2), through_text(m.save_state()));
  ASSERT_TRUE(rm) << rm.error();
  EXPECT_TRUE(std::isnan(rm->front().value));

  ki::WmaState w(2);
  w.update(nan);
  auto rw = ki::WmaState::load_core(ki::WmaState(2), through_text(w.save_state()));
  ASSERT_TRUE(rw) << rw.error();
  // The second sample fills the window, so a value is present, and the restored NaN must still
  // spoil it.
  EXPECT_TRUE(std::isnan(*rw->update(1)));

  // A Wilder state past seeding whose value was not finite continues as NaN
  // (seeding can never complete again); while seeding, null is no value.
  ki::WilderState r(2);
  for (double x : {1.0, nan}) r.update(x);
  auto rr = ki::WilderState::load_core(ki::WilderState(2), through_text(r.save_state()));
  ASSERT_TRUE(rr) << rr.error();
  // Tells a NaN value from no value at all. If the null were read as no value, the state would
  // count as seeding with its seeding samples already used up.
  ASSERT_TRUE(rr->value().has_value());
  EXPECT_TRUE(std::isnan(*rr->update(3)));
  auto seeding =
      ki::WilderState::load_core(ki::WilderState(2), parse(R"({"period": 2, "seen": 1, "sum": 1, "value": null})"));
  ASSERT_TRUE(seeding);
  EXPECT_EQ(seeding->value(), std::nullopt);
  // With one sample seen, the null really means no value, and seeding completes as (1 + 3) / 2 =
  // 2.
  EXPECT_EQ(seeding->update(3), std::optional<double>(2.0));

  // An EMA value saved as null restores unseeded.
  ki::EmaState e(3);
  e.update(nan);
  auto re = ki::EmaState::load_core(ki::EmaState(3), through_text(e.save_state()));
  ASSERT_TRUE(re);
  // The EMA record holds just the factor and the value, with no sample count, so a null that was
  // NaN looks the same as one from a kernel that never had a sample.
  EXPECT_EQ(re->value(), std::nullopt);
}

// The loader puts the field name in front of the kernel's own message, so a document with several
// kernels shows which one was refused.
TEST(KernelState, LoaderPrefixesTheKernelKey) {
  namespace st = kavora::runtime::state;
  const Json doc = parse(R"({"stats": {"period": 14, "window": [], "sum": 0}})");
  auto loader = st::Loader::open(doc);
  ASSERT_TRUE(loader);
  ki::WindowStats k(20);
  auto r = loader->kernel("stats", k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "field `stats`: " + kPeriodChanged);
  ki::EmaState e(3);
  // The document has no "state" key. An absent key is read as null, and so it yields a type error
  // instead of a message about a missing field.
  auto m = loader->kernel("state", e);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "field `state`: invalid type: null, expected struct EmaState");
}

// Save after k samples, load into a freshly configured kernel, continue;
// every observation must equal the uninterrupted run's.
namespace {

// How check_resume compares the two runs after a split: bit for bit, within a relative tolerance
// of about 1e-9, or not at all.
enum class Match { exact, near, skip };

// Kernel `a` runs through without a break, `b` sees the same first k samples and is saved, and `c`
// is loaded from that text. `step` feeds one sample and returns what can be observed, and
// `match_after` chooses the comparison for a split. K has to be named at the call, since it cannot
// be deduced from a lambda. A failed ASSERT leaves only this function, so the calling test goes on
// with the next kernel.
template <class K>
void check_resume(const std::function<K()>& make, const std::vector<double>& xs,
                  const std::function<std::vector<double>(K&, double, bool exact)>& step,
                  const std::function<Match(std::size_t k)>& match_after) {
  // The stride grows with k, which tests each split while the window of 5 is filling and fewer
  // later on: 0, 1, 2, 3, 4, 6, 8, 11, 14, 18 and so on up to 59 for 60 samples.
  for (std::size_t k = 0; k <= xs.size(); k += 1 + k / 4) {
    K a = make(), b = make();
    for (std::size_t i = 0; i < k; ++i) {
      step(a, xs[i], true);
      step(b, xs[i], true);
    }
    // Going through text and not the Json value makes the numbers survive printing and parsing, as
    // they must in a resumed run.
    auto r = K::load_core(make(), through_text(b.save_state()));
    ASSERT_TRUE(r) << r.error();
    K c = std::move(*r);
    const Match match = match_after(k);
    // Comes after the load check, so even a split that is not compared must produce a state that
    // loads.
    if (match == Match::skip) continue;
    const bool exact = match == Match::exact;
    for (std::size_t i = k; i < xs.size(); ++i) {
      const auto u = step(a, xs[i], exact), v = step(c, xs[i], exact);
      // Both kernels must get the same sample before anything is compared. The sizes are checked
      // first because the loop below indexes both vectors by the length of `u`.
      ASSERT_EQ(u.size(), v.size());
      for (std::size_t j = 0; j < u.size(); ++j) {
        if (exact) {
          ASSERT_TRUE(bits_eq(u[j], v[j])) << "split " << k << " bar " << i << " observation " << j;
        } else if (!(std::isnan(u[j]) && std::isnan(v[j]))) {
          // Two NaNs count as a match and are kept away from ASSERT_NEAR, which fails on NaN.
          ASSERT_NEAR(u[j], v[j], 1e-9 * (1.0 + std::fabs(u[j]))) << "split " << k << " bar " << i << " obs " << j;
        }
      }
    }
    // Equal outputs could still hide different internals, so the final states must agree as well.
    // Sealing adds the non_finite record, so a NaN is compared as NaN and not merely as null.
    ASSERT_TRUE(json::strict_equal(::kavora::runtime::state::sealed(a.save_state()),
                                   ::kavora::runtime::state::sealed(c.save_state())))
        << "split " << k;
  }
}

// Stands for a missing value in an observation vector. It lies far outside the -100 to 100 range
// of the samples, so no average or extreme of them can equal it. NaN would not do, because bits_eq
// treats all NaNs as equal and a missing value would then match a NaN result.
double opt(const std::optional<double>& v) { return v ? *v : -12345.0; }

}  // namespace

// Runs each kernel at period 5 over one series without NaNs and one in which about every twentieth
// sample is NaN.
TEST(KernelState, ResumeEqualsUninterrupted) {
  const auto clean = samples(60, 7);
  const auto dirty = samples(60, 8, true);
  for (const auto* xs : {&clean, &dirty}) {
    const std::size_t p = 5;
    // Slot-order reductions (centred_sum_sq, pair moments) match bit for bit:
    // a full window saves the slot of its oldest sample and restores into
    // the same slots.
    (void)p;
    auto aligned = [&](std::size_t) { return Match::exact; };
    check_resume<ki::WindowStats>([] { return ki::WindowStats(5); }, *xs,
                                  [](ki::WindowStats& w, double x, bool exact) {
                                    // The update must come first, since the remaining calls
                                    // observe the window that includes x. Windows that are not yet
                                    // full are compared too, with the full flag as 1 or 0.
                                    const bool full = w.update(x);
                                    const auto m = w.central_moments();
                                    const auto d = w.downside_dev(0.5);
                                    std::vector<double> o = {full ? 1.0 : 0.0, w.sum(),      m.m2, m.m3, m.m4,
                                                             w.mean_abs_dev(), d.mean_square};
                                    o.push_back(w.centred_sum_sq(w.mean()));
                                    return o;
                                  },
                                  aligned);
    check_resume<ki::WindowCovariance>([] { return ki::WindowCovariance(5); }, *xs,
                                       [](ki::WindowCovariance& c, double x, bool) {
                                         // The second series is derived from the first, so one
                                         // sample vector drives both; x = 4 gives y = 1, and a NaN
                                         // in x makes both NaN.
                                         const bool full = c.update(x, x * 0.5 - 1.0);
                                         const auto m = c.moments();
                                         return std::vector<double>{full ? 1.0 : 0.0, c.sum_x(), c.sum_y(),
                                                                    m.var_x,          m.var_y,   m.cov};
                                       },
                                       aligned);
    auto always = [](std::size_t) { return Match::exact; };
    check_resume<ki::WmaState>([] { return ki::WmaState(5); }, *xs,
                               [](ki::WmaState& w, double x, bool) {
                                 // The two running totals are observed next to the result, so a
                                 // difference shows up even while the window is still filling.
                                 return std::vector<double>{opt(w.update(x)), w.sum(), w.weighted()};
                               },
                               always);
    check_resume<ki::WindowQuantile>([] { return ki::WindowQuantile(5); }, *xs,
                                     [](ki::WindowQuantile& q, double x, bool) {
                                       std::vector<double> o = {q.update(x) ? 1.0 : 0.0};
                                       // The sorted copy grows until the window is full, so the
                                       // observation length varies here and the size check in
                                       // check_resume matters.
                                       o.insert(o.end(), q.sorted().begin(), q.sorted().end());
                                       return o;
                                     },
                                     always);
    check_resume<ki::WindowMax>([] { return ki::WindowMax(5); }, *xs,
                                [](ki::WindowMax& m, double x, bool) {
                                  // The update has to run before front() is read, as a new kernel
                                  // has no entry yet. The second observation is the age of the
                                  // maximum, 0 when it is the newest sample, and it tells apart
                                  // equal maxima at different positions.
                                  const double v = opt(m.update(x));
                                  return std::vector<double>{v, static_cast<double>(m.count() - 1 - m.front().index)};
                                },
                                always);
    check_resume<ki::WindowMin>([] { return ki::WindowMin(5); }, *xs,
                                [](ki::WindowMin& m, double x, bool) { return std::vector<double>{opt(m.update(x))}; },
                                always);
    check_resume<ki::EmaState>([] { return ki::EmaState(5); }, *xs,
                               [](ki::EmaState& e, double x, bool) { return std::vector<double>{e.update(x)}; },
                               // A NaN value is saved as null and restores unseeded: compare only
                               // states saved before the first NaN sample.
                               [&](std::size_t k) {
                                 // Looks only at the k samples already saved. A NaN at index k or
                                 // later reaches both kernels after the restore and is still
                                 // compared.
                                 for (std::size_t i = 0; i < k; ++i)
                                   if (std::isnan((*xs)[i])) return Match::skip;
                                 return Match::exact;
                               });
    // Needs no skip for NaN: the saved `seen` count lets a finished seeding restore its null value
    // as NaN.
    check_resume<ki::WilderState>([] { return ki::WilderState(5); }, *xs,
                                  [](ki::WilderState& w, double x, bool) {
                                    return std::vector<double>{opt(w.update(x)), w.sum()};
                                  },
                                  always);
  }
}

TEST(KernelState, QuantileRestoreKeepsTheLiveLayout) {
  // Equal values with different bits (signed zeros) and NaNs: the rebuilt
  // sorted copy must be the one the live kernel holds, bit for bit. (A NaN
  // is saved as null, so only the quiet NaN survives a save.)
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With a window of 4, the zeros of both signs and the NaNs keep entering and leaving, so ties
  // occur in many arrangements.
  const std::vector<double> xs = {0.0, -0.0, 1.0, nan, -0.0, nan, 0.0, 2.0, -0.0, 0.0, nan, nan, 0.0, -0.0, 1.0};
  // Copies out the raw bits, because == takes 0.0 and -0.0 as equal and never finds a NaN equal to
  // itself.
  auto bits = [](const ki::WindowQuantile& q) {
    std::vector<std::uint64_t> out;
    for (double v : q.sorted()) {
      std::uint64_t b;
      std::memcpy(&b, &v, sizeof b);
      out.push_back(b);
    }
    return out;
  };
  // Tries every split, including the empty kernel and the one after the last sample.
  for (std::size_t k = 0; k <= xs.size(); ++k) {
    ki::WindowQuantile a(4);
    for (std::size_t i = 0; i < k; ++i) a.update(xs[i]);
    auto r = ki::WindowQuantile::load_core(ki::WindowQuantile(4), a.save_state());
    ASSERT_TRUE(r);
    ASSERT_EQ(bits(a), bits(*r)) << "restored after " << k;
    for (std::size_t i = k; i < xs.size(); ++i) {
      a.update(xs[i]);
      r->update(xs[i]);
      // Checked after each update, because an eviction has to remove the same one of several equal
      // values in both kernels.
      ASSERT_EQ(bits(a), bits(*r)) << "split " << k << " bar " << i;
    }
  }
}
