"""evaluate_report: a RunReport reduced to the metrics document without a run."""
import pytest

import kavora as ta
from kavora import metrics as m
from _notes import noted

CURVE = [100.0, 120.0, 90.0, 110.0, 130.0, 125.0]


def test_a_bare_curve_reads_as_a_run_that_never_traded():
    d = ta.evaluate_report(ta.RunReport(CURVE, 100.0), bars_per_year=6.0)
    assert set(d) == {"costs", "drawdown", "returns", "risk_adjusted", "run", "trades"}
    assert not {"montecarlo", "windowed", "rolling"} & set(d)
    assert d["costs"] == {"total_commission": 0.0}  # a report tells no slippage
    assert d["trades"]["total"] == 0 and d["trades"]["total_fills"] == 0 and d["trades"]["exposure_pct"] == 0.0
    assert d["drawdown"]["max"] == m.max_drawdown(m.drawdown_segments(CURVE))
    assert d["risk_adjusted"]["ulcer_index"] == pytest.approx(m.ulcer_index(CURVE))


def test_settings_and_fills():
    fills = [ta.Fill(0, ta.Order("A", "buy", 1, 100)), ta.Fill(3, ta.Order("A", "sell", 1, 110))]
    r = ta.RunReport(CURVE, 100.0, fills=fills)
    base = ta.evaluate_report(r)
    assert base == ta.evaluate_report(report=r, seconds_per_bar=None) == ta.evaluate_report(r, bars_per_year=252)
    assert base["trades"]["total"] == 1 and base["trades"]["exposure_pct"] == 50.0
    timed = ta.evaluate_report(r, seconds_per_bar=60.0)
    assert timed["trades"]["average_seconds"] == 180.0 and "average_seconds" not in base["trades"]
    assert ta.evaluate_report(r, risk_free_rate=0.5) != base


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: ta.evaluate_report([1.0, 2.0]), "report"),
        (lambda: ta.evaluate_report(ta.RunReport([1.0], 1.0), bars_per_year="252"), "bars_per_year"),
        (lambda: ta.evaluate_report(ta.RunReport([1.0], 1.0), risk_free_rate=None), "risk_free_rate"),
        (lambda: ta.evaluate_report(ta.RunReport([1.0], 1.0), seconds_per_bar="60"), "seconds_per_bar"),
    ],
)
def test_argument_errors(call, name):
    with pytest.raises(TypeError) as e:
        call()
    assert noted(e.value, name)


def test_signature():
    assert ta.evaluate_report.__text_signature__ == (
        "(report, *, bars_per_year=252.0, risk_free_rate=0.0, seconds_per_bar=None)")
    with pytest.raises(TypeError):
        ta.evaluate_report(ta.RunReport([1.0], 1.0), 252.0)
    with pytest.raises(TypeError):
        ta.evaluate_report()


def test_warm_up_and_ruin_fill_every_metrics_document():
    # A short held from bar 1 (an SMA of 2 needs 2 bars) ruined when the
    # price jumps at bar 3.
    doc = "root: X\nshort: {enter: !gt {lhs: !close, rhs: !sma {period: 2}}}"
    closes = [100.0, 101.0, 102.0, 260.0] + [100.0] * 6
    bars = [ta.Snapshot({"X": ta.Atom(ta.Candle(p, p, p, p, 1.0), time=i * 86_400_000)}) for i, p in enumerate(closes)]
    spec = ta.load_spec(doc)
    report = spec.run(ta.PaperWallet(1_000.0), bars)
    assert report.ruin_bar == 3
    evaluated = spec.evaluate(ta.PaperWallet(1_000.0), bars, windowed=4)
    assert evaluated["run"]["warmup_bars"] == 2 and evaluated["run"]["ruin_bar"] == 3
    # A window counts the warm-up bars that fall inside it.
    assert [w["metrics"]["run"]["warmup_bars"] for w in evaluated["windowed"]] == [2, 0, 0]
    assert [w["metrics"]["run"].get("ruin_bar") for w in evaluated["windowed"]] == [3, 0, 0]
    assert {k: ta.evaluate_report(report)["run"][k] for k in ("warmup_bars", "ruin_bar")} == {"warmup_bars": 2,
                                                                                              "ruin_bar": 3}
    sweep = ta.optimize(doc.replace("period: 2", "period: !param P"), bars, grid=[{"P": [2, 3]}],
                        metric_names=["warmup_bars", "ruin_bar"], cash=1_000.0)
    assert [dict(row.metrics) for row in sweep] == [{"run.warmup_bars": 2.0, "run.ruin_bar": 3.0},
                                                    {"run.warmup_bars": 3.0, "run.ruin_bar": None}]
    # (An SMA of 3 first shorts at the jump, and is not ruined.)
    # A report made by hand knows no strategy, so no warm-up.
    assert "warmup_bars" not in ta.evaluate_report(ta.RunReport(CURVE, 100.0))["run"]
