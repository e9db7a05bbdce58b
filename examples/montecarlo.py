#!/usr/bin/env python3
"""How much of a backtest is luck: the Monte Carlo section of `evaluate`.

    python examples/montecarlo.py [path/to/bars.csv]

Runs the SMA(10, 20) crossover of sma_cross.yaml over the daily bars on a
paper account of 10 000 with a 0.2 % commission, then adds 200 bootstrap
resamples of the run's returns (the confidence intervals) and 200 re-runs of
the document on markets rebuilt from the bars in resampled order (the
p-values). The re-runs are frictionless: no costs, leverage 1, starting from
the run's initial equity; the wallet's commission applies to the observed run
and its bootstrap only.
"""
import csv
import pathlib
import sys

import kavora as ta

HERE = pathlib.Path(__file__).resolve().parent
SYMBOL = "SAMPLE"


def load_bars(path):
    with open(path, newline="") as f:
        return [
            ta.Snapshot({SYMBOL: ta.Atom(ta.Candle(float(r["open"]), float(r["high"]), float(r["low"]),
                                                   float(r["close"]), float(r["volume"])), time=int(r["time"]))})
            for r in csv.DictReader(f)
        ]


def fmt(x, digits=4):
    return "-" if x is None else f"{x:.{digits}f}"


def main(argv):
    csv_path = pathlib.Path(argv[1]) if len(argv) > 1 else HERE / "data" / "sample_daily.csv"
    bars = load_bars(csv_path)
    spec = ta.load_spec((HERE / "sma_cross.yaml").read_text())
    wallet = ta.PaperWallet(10_000.0)
    wallet.set_costs_for(SYMBOL, {"commission": {"percentage": {"rate": 0.002}}})

    config = ta.MonteCarloConfig(permutations=200, seed=7)
    metrics = spec.evaluate(wallet, bars, montecarlo=config)
    mc = metrics["montecarlo"]
    print(f"{len(bars)} bars, {config!r}")
    print(f"{'metric':<28} {'observed':>10} {'95% interval':>22} {'p (re-run)':>10}")
    for m in mc["metrics"]:
        interval = f"[{fmt(m.get('ci_lower'))}, {fmt(m.get('ci_upper'))}]"
        print(f"{m['name']:<28} {fmt(m.get('observed')):>10} {interval:>22} {fmt(m.get('p_value_rerun')):>10}")
    sharpe = mc["metrics"][0]
    sets = mc["samples"]["sets"]
    reruns = [row[0] for row in sets[1]["rows"] if row[0] is not None]
    better = sum(v >= sharpe["observed"] for v in reruns)
    print(f"sharpe {sharpe['observed']:.2f}, 95% interval [{sharpe['ci_lower']:.2f}, {sharpe['ci_upper']:.2f}], "
          f"p = {sharpe['p_value_rerun']:.3f}: {better} of {len(reruns)} frictionless re-runs on reshuffled "
          "markets did at least as well")
    print("samples:", ", ".join(f"{s['estimator']} {len(s['rows'])} rows" for s in sets))


if __name__ == "__main__":
    main(sys.argv)
