"""StrategySpec.evaluate(montecarlo=...): the Monte Carlo section and its
samples over the sample bars, the bootstrap rebuilt from the index
sequences, determinism, the frictionless re-runs and the failures."""
import csv
import math
import pathlib

import pytest

import kavora as ta
from _threads import counted_during

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIX = ["risk_adjusted.sharpe", "risk_adjusted.sortino", "risk_adjusted.calmar", "returns.total_pct",
       "returns.annualized_mean_pct", "drawdown.max_pct"]
MC_KEYS = ["ci_level", "metrics", "permutations", "samples", "scheme", "seed"]
METRIC_KEYS = ["ci_lower", "ci_upper", "name", "observed", "p_value_rerun", "std_error"]


@pytest.fixture(scope="module")
def sample():
    with open(ROOT / "examples" / "data" / "sample_daily.csv", newline="") as f:
        bars = [ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(float(r["open"]), float(r["high"]), float(r["low"]),
                                                          float(r["close"]), float(r["volume"])), time=int(r["time"]))})
                for r in csv.DictReader(f)]
    return ta.load_spec((ROOT / "examples" / "sma_cross.yaml").read_text()), bars


def costly_wallet(rate=0.01):
    w = ta.PaperWallet(10_000.0)
    w.set_costs_for("SAMPLE", {"commission": {"percentage": {"rate": rate}}})
    return w


@pytest.fixture(scope="module")
def evaluated(sample):
    spec, bars = sample
    return spec.evaluate(ta.PaperWallet(10_000.0), bars, montecarlo=ta.MonteCarloConfig(permutations=200, seed=7))


def test_section_and_samples(sample, evaluated):
    spec, bars = sample
    mc = evaluated["montecarlo"]
    assert list(mc) == MC_KEYS
    assert (mc["permutations"], mc["seed"], mc["ci_level"], mc["scheme"]) == (200, 7, 0.95,
                                                                              "stationary(mean_block=10)")
    assert [m["name"] for m in mc["metrics"]] == SIX
    plain = spec.evaluate(ta.PaperWallet(10_000.0), bars)
    assert {k: v for k, v in evaluated.items() if k != "montecarlo"} == plain
    for m, (section, leaf) in zip(mc["metrics"], (s.split(".") for s in SIX)):
        assert list(m) == METRIC_KEYS
        assert m["observed"] == plain[section][leaf]
        assert m["ci_lower"] < m["ci_upper"] and m["std_error"] > 0.0
        assert 1 / 201 <= m["p_value_rerun"] <= 1.0
    samples = mc["samples"]
    assert list(samples) == ["metric_names", "sets"]
    assert samples["metric_names"] == SIX
    assert [(s["estimator"], len(s["rows"])) for s in samples["sets"]] == [("bootstrap_ci", 200), ("null_rerun", 200)]
    assert all(list(s) == ["estimator", "rows"] for s in samples["sets"])
    assert all(len(row) == 6 for s in samples["sets"] for row in s["rows"])
    # The p-value is the share of re-runs at least as good, one added to each side.
    reruns = [row[0] for row in samples["sets"][1]["rows"] if row[0] is not None]
    hits = sum(v >= mc["metrics"][0]["observed"] for v in reruns)
    assert mc["metrics"][0]["p_value_rerun"] == (hits + 1) / (len(reruns) + 1)


def test_bootstrap_rows_from_the_index_sequences(sample):
    spec, bars = sample
    cfg = ta.MonteCarloConfig(permutations=200, seed=7, metrics=["returns.total", "sharpe"])
    mc = spec.evaluate(ta.PaperWallet(10_000.0), bars, montecarlo=cfg)["montecarlo"]
    assert mc["samples"]["metric_names"] == ["returns.total", "risk_adjusted.sharpe"]
    report = spec.run(ta.PaperWallet(10_000.0), bars)
    curve, e0 = report.equity_curve, report.initial_equity
    prev = [e0] + curve[:-1]
    r = [0.0 if p == 0 else (e - p) / p for e, p in zip(curve, prev)]
    rows = mc["samples"]["sets"][0]["rows"]
    sequences = ta.montecarlo.resample_index_matrix(len(curve), 200, seed=7)
    for row, seq in zip(rows, sequences, strict=True):
        e = e0
        for i in seq:
            e *= 1.0 + r[i]
        final = e if e > 0 else 0.0
        assert row[0] == pytest.approx((final - e0) / e0, abs=1e-12, rel=0)


def test_two_calls_are_identical_and_another_seed_differs(sample, evaluated):
    spec, bars = sample
    again = spec.evaluate(ta.PaperWallet(10_000.0), bars, montecarlo=ta.MonteCarloConfig(permutations=200, seed=7))
    assert again == evaluated
    other = spec.evaluate(ta.PaperWallet(10_000.0), bars, montecarlo=ta.MonteCarloConfig(permutations=200, seed=8))
    assert other["montecarlo"]["samples"] != evaluated["montecarlo"]["samples"]


def test_no_null(sample, evaluated):
    spec, bars = sample
    mc = spec.evaluate(ta.PaperWallet(10_000.0), bars,
                       montecarlo=ta.MonteCarloConfig(permutations=200, seed=7, null="none"))["montecarlo"]
    assert [s["estimator"] for s in mc["samples"]["sets"]] == ["bootstrap_ci"]
    # An absent figure has no key.
    assert all("p_value_rerun" not in m and "ci_lower" in m for m in mc["metrics"])
    # The bootstrap draws come first: the same rows with or without the null.
    assert mc["samples"]["sets"][0] == evaluated["montecarlo"]["samples"]["sets"][0]


def test_unknown_metric_after_the_observed_run(sample):
    spec, bars = sample
    w = costly_wallet()
    with pytest.raises(ta.SpecError, match="no_such_metric"):
        spec.evaluate(w, bars, montecarlo=ta.MonteCarloConfig(permutations=5, metrics=["sharpe", "no_such_metric"]))
    ran = costly_wallet()
    spec.run(ran, bars)
    assert (w.funds, w.positions()) == (ran.funds, ran.positions())
    assert w.funds != 10_000.0


def test_rows_that_cannot_be_held(sample):
    spec, bars = sample
    w = ta.PaperWallet(10_000.0)
    with pytest.raises(MemoryError):
        spec.evaluate(w, bars, montecarlo=ta.MonteCarloConfig(permutations=2**63))
    assert w.funds != 10_000.0  # the observed run has run


def test_the_re_drives_are_frictionless(sample):
    spec, bars = sample
    cfg = ta.MonteCarloConfig(permutations=50, seed=7)
    free = spec.evaluate(ta.PaperWallet(10_000.0), bars, montecarlo=cfg)["montecarlo"]
    costly = spec.evaluate(costly_wallet(), bars, montecarlo=cfg)["montecarlo"]
    assert costly["samples"]["sets"][1] == free["samples"]["sets"][1]
    # The observed run and its bootstrap carry the commission.
    assert [m["observed"] for m in costly["metrics"]] != [m["observed"] for m in free["metrics"]]
    assert costly["metrics"][3]["observed"] < free["metrics"][3]["observed"]
    assert costly["samples"]["sets"][0] != free["samples"]["sets"][0]
    assert [m["p_value_rerun"] for m in costly["metrics"]] != [m["p_value_rerun"] for m in free["metrics"]]


def test_nulls_for_undefined_values_and_the_lock(sample):
    spec, bars = sample
    # Trades over synthetic paths: counts 0, optional figures absent (None).
    cfg = ta.MonteCarloConfig(permutations=300, seed=1, metrics=["trades.total", "trades.win_rate_pct"])
    mc, during = counted_during(lambda: spec.evaluate(ta.PaperWallet(10_000.0), bars, montecarlo=cfg)["montecarlo"])
    assert all(row == [0.0, None] for row in mc["samples"]["sets"][0]["rows"])
    assert all(row[0] > 0 and row[1] is not None for row in mc["samples"]["sets"][1]["rows"])
    assert mc["metrics"][0]["ci_lower"] == 0.0 and list(mc["metrics"][1]) == ["name", "observed", "p_value_rerun"]
    assert during > 0
    assert not any(isinstance(v, float) and not math.isfinite(v)
                   for s in mc["samples"]["sets"] for row in s["rows"] for v in row)


def test_the_example_runs(capsys):
    import runpy

    path = ROOT / "examples" / "montecarlo.py"
    runpy.run_path(str(path), run_name="example")["main"]([str(path)])
    out = capsys.readouterr().out
    assert "risk_adjusted.sharpe             0.2396      [-1.2506, 1.6846]     0.4229" in out
    assert "84 of 200 frictionless re-runs" in out and "bootstrap_ci 200 rows, null_rerun 200 rows" in out
