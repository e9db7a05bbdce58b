"""kavora's `feed` and `update` next to TA-Lib (and pandas rolling) from Python.

    pip install ta-lib          # benchmark only; never a dependency of kavora
    PYTHONPATH=build/<dir>/python python3 bench/talib_compare.py [--bars N] [--repeats R]

Batch: every indicator over N (default 10^6) float64 bars of a random
walk. kavora's `feed` is timed with NumPy input (`identity()` root fed an
ndarray, or a `dict` of ndarrays for candle indicators), the same data as a
pandas Series/DataFrame and as a polars Series/DataFrame; TA-Lib's function of
the same meaning on the NumPy arrays; pandas `rolling`/`ewm` where one exists.
All runs happen in one process, alternating between the contestants, each pass
on a fresh chain; the figure is the median of R passes. Peak memory is the
tracemalloc peak of one pass (Python-level allocations: NumPy output arrays and
input conversions; the chain's own C++ state is not traced and is a few KiB).
Peak RSS: each kavora and TA-Lib run is repeated once in a fresh
interpreter, which reports how far one pass raised its peak resident set
(/proc/self/status VmHWM after resetting it, less VmRSS before), next to the
bytes of the output arrays (`--no-rss` skips it).
Floor (`--floors`, the JSON of `floor_bench --benchmark_format=json`): a
bare C++ loop of the arithmetic the indicator defines, compiled with the
project's flags, over the same number of bars.
"max abs diff" compares kavora's NumPy output with TA-Lib's, line by line
when both give the same lines (else the first line), after a warm-up of 1000
bars (EMA-type recursions are seeded differently, so they only converge;
kavora's stochastic %K is a fraction and is compared times 100). Linear
regression's four lines meet TA-Lib's LINEARREG_SLOPE, LINEARREG_INTERCEPT,
LINEARREG and CORREL of the bar index squared, timed as one pass of all four;
the percentile has no TA-Lib function and meets pandas' rolling quantile.

Streaming: the cost per bar of a Python loop calling kavora's
`update` with one float (or one `Candle`), next to the same loop calling the
trivial builtin `math.fabs` on one float, and a loop calling the
`talib.stream` function on a slice of the last `lookback + 1` bars (TA-Lib's
streaming functions recompute from the slice they are given).

Prints a Markdown table; `--readme` replaces the "talib_compare.py" section of
bench/README.md with it.
"""
import argparse
import gc
import math
import os
import re
import statistics
import subprocess
import sys
import time
import tracemalloc

# NumPy's BLAS threads spin after some operations and would steal cores from
# the single-threaded contestants.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import kavora as ta

try:
    import talib
    import talib.stream as tstream
except ImportError:  # pragma: no cover - benchmark-only extra
    sys.exit("talib_compare.py needs TA-Lib: pip install ta-lib")

try:
    import pandas as pd
except ImportError:  # pragma: no cover
    pd = None
try:
    import polars as pl
except ImportError:  # pragma: no cover
    pl = None


def make_data(n):
    rng = np.random.default_rng(7)
    # a geometric walk, so prices (and money flows) stay positive over 10^6 bars
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.001, n)))
    return {
        "open": close * (1 + rng.normal(0, 0.0003, n)),
        "high": close * (1 + rng.uniform(0, 0.001, n)),
        "low": close * (1 - rng.uniform(0, 0.001, n)),
        "close": close,
        "volume": rng.uniform(1, 10, n),
    }


def has(*names):
    return all(hasattr(ta, n) for n in names)


def cases(d):
    """(name, kind, kavora builder or None, talib call, pandas call or None)."""
    c, h, l, v = d["close"], d["high"], d["low"], d["volume"]
    I = lambda: ta.identity()  # noqa: E731
    out = []

    def add(name, kind, ctors, build, tl, pdf=None, scale=1.0, frame=False):
        # frame: the pandas call takes the whole DataFrame, not the close Series
        out.append((name, kind, build if has(*ctors) else None, tl, pdf, scale, frame))

    add("SMA 20", "real", ["sma"], lambda: ta.sma(I(), 20), lambda: talib.SMA(c, 20),
        lambda s: s.rolling(20).mean())
    add("EMA 20", "real", ["ema"], lambda: ta.ema(I(), 20), lambda: talib.EMA(c, 20),
        lambda s: s.ewm(span=20, adjust=False).mean())
    add("WMA 20", "real", ["wma"], lambda: ta.wma(I(), 20), lambda: talib.WMA(c, 20))
    add("RSI 14", "real", ["rsi"], lambda: ta.rsi(I(), 14), lambda: talib.RSI(c, 14))
    add("ATR 14", "candle", ["atr"], lambda: ta.atr(14), lambda: talib.ATR(h, l, c, 14))
    add("ADX 14 (3 lines)", "candle", ["adx"], lambda: ta.adx(14),
        lambda: (talib.PLUS_DI(h, l, c, 14), talib.MINUS_DI(h, l, c, 14), talib.ADX(h, l, c, 14)))
    add("MACD 12/26/9", "real", ["macd"], lambda: ta.macd(I(), 12, 26, 9),
        lambda: talib.MACD(c, 12, 26, 9))
    add("Bollinger 20/2", "real", ["bollinger"], lambda: ta.bollinger(I(), 20, 2.0),
        lambda: talib.BBANDS(c, 20, 2.0, 2.0, 0),
        lambda s: (lambda m, sd: (m + 2 * sd, m, m - 2 * sd))(s.rolling(20).mean(), s.rolling(20).std(ddof=0)))
    add("Stochastic %K 14 (of close)", "real", ["stochastic"], lambda: ta.stochastic(I(), 14),
        lambda: talib.STOCHF(c, c, c, 14, 1, 0)[0], scale=100.0)
    add("Williams %R 14", "candle", ["williams_r"], lambda: ta.williams_r(14),
        lambda: talib.WILLR(h, l, c, 14))
    add("CCI 20 (typical)", "candle", ["cci", "typical"], lambda: ta.cci(ta.typical(), 20),
        lambda: talib.CCI(h, l, c, 20))
    add("OBV", "candle", ["obv"], lambda: ta.obv(), lambda: talib.OBV(c, v))
    add("MFI 14", "candle", ["mfi"], lambda: ta.mfi(14), lambda: talib.MFI(h, l, c, v, 14))
    add("StdDev 20 (population)", "real", ["stddev"], lambda: ta.stddev(I(), 20),
        lambda: talib.STDDEV(c, 20, 1.0), lambda s: s.rolling(20).std(ddof=0))
    add("rolling max 20", "real", ["identity"], lambda: I().rolling_max(20), lambda: talib.MAX(c, 20),
        lambda s: s.rolling(20).max())
    # the four lines of kavora's fit against TA-Lib's four calls (r2 as CORREL of the bar index, squared)
    idx = np.arange(len(c), dtype=np.float64)
    add("linear regression 20 (4 lines)", "real", ["linreg"], lambda: ta.linreg(I(), 20),
        lambda: (talib.LINEARREG_SLOPE(c, 20), talib.LINEARREG_INTERCEPT(c, 20), talib.LINEARREG(c, 20),
                 talib.CORREL(idx, c, 20) ** 2))
    add("correlation 20 (high, low)", "candle", ["correlation", "high", "low"],
        lambda: ta.correlation(ta.high(), ta.low(), 20), lambda: talib.CORREL(h, l, 20),
        lambda s: s["high"].rolling(20).corr(s["low"]), frame=True)
    add("percentile 20 (median)", "real", ["percentile"], lambda: ta.percentile(I(), 20, 0.5), None,
        lambda s: s.rolling(20).quantile(0.5))
    # the same indicators at short and long periods
    for p in (10, 100, 1000):
        add(f"SMA {p}", "real", ["sma"], lambda p=p: ta.sma(I(), p), lambda p=p: talib.SMA(c, p),
            lambda s, p=p: s.rolling(p).mean())
        add(f"StdDev {p} (population)", "real", ["stddev"], lambda p=p: ta.stddev(I(), p),
            lambda p=p: talib.STDDEV(c, p, 1.0), lambda s, p=p: s.rolling(p).std(ddof=0))
        add(f"rolling max {p}", "real", ["identity"], lambda p=p: I().rolling_max(p), lambda p=p: talib.MAX(c, p),
            lambda s, p=p: s.rolling(p).max())
        add(f"percentile {p} (median)", "real", ["percentile"], lambda p=p: ta.percentile(I(), p, 0.5), None,
            lambda s, p=p: s.rolling(p).quantile(0.5))
    return out


# Wall time by default; `--clock cpu` takes the process's CPU time instead,
# which a machine loaded by other work inflates far less.
CLOCK = {"wall": time.perf_counter, "cpu": time.process_time}
clock = CLOCK["wall"]


def timed(fn):
    gc.collect()
    t = clock()
    fn()
    return clock() - t


def peak(fn):
    gc.collect()
    tracemalloc.start()
    fn()
    p = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return p


def fmt_ms(s):
    return f"{s * 1e3:.1f}" if s is not None else "—"


def fmt_mib(b):
    return f"{b / 2**20:.1f}" if b is not None else "—"


def bench_batch(d, repeats, only="", with_rss=True):
    n = len(d["close"])
    c = d["close"]
    inputs = {"real": {"np": c}, "candle": {"np": d}}
    if pd is not None:
        inputs["real"]["pd"] = pd.Series(c)
        inputs["candle"]["pd"] = pd.DataFrame(d)
    if pl is not None:
        inputs["real"]["pl"] = pl.Series("close", c)
        inputs["candle"]["pl"] = pl.DataFrame(d)
    pd_close = inputs["real"].get("pd")
    rows = []
    for name, kind, build, tl, pdf, scale, frame in cases(d):
        if only.lower() not in name.lower():
            continue
        contestants = {"talib": tl} if tl is not None else {}
        if build is not None:
            for key, data in inputs[kind].items():
                contestants["kv_" + key] = (lambda b=build, x=data: b().feed(x))
        if pdf is not None and pd is not None:
            arg = inputs["candle"]["pd"] if frame else pd_close
            contestants["pandas"] = lambda f=pdf, x=arg: f(x)
        times = {k: [] for k in contestants}
        order = list(contestants)
        for r in range(repeats):  # alternate the order every pass
            for k in (order if r % 2 == 0 else order[::-1]):
                times[k].append(timed(contestants[k]))
        med = {k: statistics.median(v) for k, v in times.items()}
        mem = {k: peak(contestants[k]) for k in ("kv_np", "talib") if k in contestants}
        diff = None
        if build is not None and tl is not None:
            diff = max_diff(build().feed(c if kind == "real" else d), tl(), scale)
        rss = {}
        if with_rss:
            rss = {k: rss_fresh(name, k, n) for k in ("kv_np", "talib") if k in contestants}
        rows.append((name, med, mem, diff, n, rss))
    return rows


def _proc_status_kib(key):
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def rss_one(name, who, bars):
    """In a fresh process: the growth of peak RSS over one run of one
    contestant, in bytes, with its outputs kept alive to the end."""
    d = make_data(bars)
    inputs = {"real": d["close"], "candle": d}
    for cname, kind, build, tl, _pdf, _scale, _frame in cases(d):
        if cname != name:
            continue
        fn = tl if who == "talib" else (lambda b=build, x=inputs[kind]: b().feed(x))
        if who != "talib":
            # one-time costs of the first feed (the frame-library probes) are not the pass's
            small = d["close"][:64] if kind == "real" else {k: v[:64] for k, v in d.items()}
            build().feed(small)
        gc.collect()
        before = _proc_status_kib("VmRSS")
        with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
            f.write("5")  # resets the peak (VmHWM) to the current RSS
        result = fn()
        grown = _proc_status_kib("VmHWM") - before
        out_bytes = sum(line.nbytes for line in lines_of(result))
        print(grown * 1024, out_bytes)
        return
    sys.exit(f"no case {name!r}")


def rss_fresh(name, who, bars):
    """rss_one run in a fresh interpreter: (peak growth, output bytes) or None."""
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--rss-one", name, "--rss-who", who,
                        "--bars", str(bars)], capture_output=True, text=True, check=False)
    if r.returncode != 0:
        return None
    grown, out = r.stdout.split()
    return int(grown), int(out)


def lines_of(x):
    """The output lines of a feed/TA-Lib result as ndarrays, in order."""
    if isinstance(x, dict):
        return [np.asarray(v, dtype=np.float64) for v in x.values()]
    if isinstance(x, tuple):
        return [np.asarray(v, dtype=np.float64) for v in x]
    return [np.asarray(x, dtype=np.float64)]


def max_diff(kv, tl, scale):
    """Largest difference over the lines both give (the first line only when
    the counts differ), after a warm-up of 1000 bars."""
    a, b = lines_of(kv), lines_of(tl)
    pairs = zip(a, b) if len(a) == len(b) else [(a[0], b[0])]
    worst = float("nan")
    for x, y in pairs:
        x, y = scale * x[1000:], y[1000:]
        ok = ~(np.isnan(x) | np.isnan(y))
        if ok.any():
            m = float(np.max(np.abs(x[ok] - y[ok])))
            worst = m if not worst >= m else worst
    return worst


def stream_cases(d):
    c, h, l = d["close"], d["high"], d["low"]
    out = []
    if has("sma"):
        out.append(("SMA 20", "real", lambda: ta.sma(ta.identity(), 20), lambda i: tstream.SMA(c[i - 19:i + 1], 20), 19))
    if has("ema"):
        out.append(("EMA 20", "real", lambda: ta.ema(ta.identity(), 20), lambda i: tstream.EMA(c[i - 19:i + 1], 20), 19))
    if has("rsi"):
        out.append(("RSI 14", "real", lambda: ta.rsi(ta.identity(), 14), lambda i: tstream.RSI(c[i - 14:i + 1], 14), 14))
    if has("atr"):
        out.append(("ATR 14", "candle", lambda: ta.atr(14),
                    lambda i: tstream.ATR(h[i - 14:i + 1], l[i - 14:i + 1], c[i - 14:i + 1], 14), 14))
    if has("macd"):
        out.append(("MACD 12/26/9 (3 lines)", "real", lambda: ta.macd(ta.identity(), 12, 26, 9),
                    lambda i: tstream.MACD(c[i - 33:i + 1], 12, 26, 9), 33))
    out.append(("rolling max 20", "real", lambda: ta.identity().rolling_max(20),
                lambda i: tstream.MAX(c[i - 19:i + 1], 20), 19))
    return out


def bench_stream(d, m, repeats, only=""):
    c = d["close"]
    vals = c[:m + 64].tolist()
    candles = [ta.Candle(float(d["open"][i]), float(d["high"][i]), float(d["low"][i]), float(d["close"][i]),
                         float(d["volume"][i])) for i in range(m + 64)]
    rows = []
    for name, kind, build, st, lb in stream_cases(d):
        if only.lower() not in name.lower():
            continue
        src = vals if kind == "real" else candles

        def kv(b=build, s=src):
            upd = b().update
            for x in s[64:m + 64]:
                upd(x)

        def tl(f=st):
            for i in range(64, m + 64):
                f(i)

        def builtin(s=vals):
            # the same loop calling a trivial builtin on one float
            f = math.fabs
            for x in s[64:m + 64]:
                f(x)

        tk, tt, tb = [], [], []
        for r in range(repeats):
            trio = [(kv, tk), (tl, tt), (builtin, tb)]
            for fn, acc in (trio if r % 2 == 0 else trio[::-1]):
                acc.append(timed(fn))
        per = lambda v: statistics.median(v) / m * 1e9  # noqa: E731
        rows.append((name, per(tk), per(tt), per(tb)))
    return rows


# The bare loops of bench/floor_bench.cpp that stand beside a row.
FLOORS = {
    "SMA 20": "FloorSma/20", "EMA 20": "FloorEma", "RSI 14": "FloorRsi", "ATR 14": "FloorAtr",
    "Bollinger 20/2": "FloorBollinger", "StdDev 20 (population)": "FloorStdDev/20",
    "StdDev 100 (population)": "FloorStdDev/100", "StdDev 1000 (population)": "FloorStdDev/1000",
    "correlation 20 (high, low)": "FloorCorrelation", "linear regression 20 (4 lines)": "FloorLinReg",
    "WMA 20": "FloorWma", "MACD 12/26/9": "FloorMacd", "ADX 14 (3 lines)": "FloorAdx",
    "Williams %R 14": "FloorWilliamsR", "OBV": "FloorObv", "MFI 14": "FloorMfi",
    "rolling max 20": "FloorMax/20", "rolling max 10": "FloorMax/10", "rolling max 100": "FloorMax/100",
    "rolling max 1000": "FloorMax/1000", "SMA 10": "FloorSma/10", "SMA 100": "FloorSma/100",
    "SMA 1000": "FloorSma/1000",
}


def read_floors(path, cpu=False):
    """floor_bench's Google Benchmark JSON: benchmark name -> seconds per pass
    of 10^6 bars (its real time, or its CPU time with `cpu`); the median of
    repetitions where there are several."""
    if not path:
        return {}
    import json
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    runs = {}
    for b in doc.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("aggregate_name"):
            continue
        t = b["cpu_time" if cpu else "real_time"] * unit[b.get("time_unit", "ns")]
        runs.setdefault(b.get("run_name", b["name"]), []).append(t)
    return {k: statistics.median(v) for k, v in runs.items()}


def render(batch, stream, n, m, repeats, floors=None, clock_name="wall"):
    lines = []
    timing = "process CPU time" if clock_name == "cpu" else "wall time"
    lines.append(f"Batch over {n:,} bars, median of {repeats} alternating passes, milliseconds of {timing} "
                 "(kavora: NumPy / pandas / polars input; ratio = kavora NumPy / TA-Lib; "
                 "memory = tracemalloc peak of one pass; RSS = growth of the peak resident set over one "
                 "pass in a fresh process; outputs = the bytes of the output arrays; all MiB):")
    lines.append("")
    lines.append("| indicator | kavora np | kavora pd | kavora pl | TA-Lib | ratio | floor | kavora / floor | pandas "
                 "| mem kavora | mem TA-Lib | RSS kavora | RSS TA-Lib | outputs | max abs diff |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    floors = floors or {}
    for name, med, mem, diff, _, rss in batch:
        fl = floors.get(FLOORS.get(name, ""))
        if fl is not None:
            fl = fl * n / 1_000_000  # the floor loops run 10^6 bars
        floor_cols = (f"{fmt_ms(fl)} | " + (f"{med['kv_np'] / fl:.2f}" if fl and "kv_np" in med else "—"))
        kv_rss, tl_rss = rss.get("kv_np"), rss.get("talib")
        rss_cols = (f"{fmt_mib(kv_rss[0] if kv_rss else None)} | {fmt_mib(tl_rss[0] if tl_rss else None)} | "
                    f"{fmt_mib(kv_rss[1] if kv_rss else (tl_rss[1] if tl_rss else None))}")
        if "kv_np" not in med:
            lines.append(f"| {name} | constructor not present yet | | | {fmt_ms(med.get('talib'))} | | {floor_cols} | "
                         f"{fmt_ms(med.get('pandas'))} | | {fmt_mib(mem.get('talib'))} | {rss_cols} | |")
            continue
        ratio = f"{med['kv_np'] / med['talib']:.2f}" if "talib" in med else "—"
        lines.append(
            f"| {name} | {fmt_ms(med['kv_np'])} | {fmt_ms(med.get('kv_pd'))} | {fmt_ms(med.get('kv_pl'))} | "
            f"{fmt_ms(med.get('talib'))} | {ratio} | {floor_cols} | {fmt_ms(med.get('pandas'))} | "
            f"{fmt_mib(mem.get('kv_np'))} | {fmt_mib(mem.get('talib'))} | {rss_cols} | "
            + (f"{diff:.1e}" if diff is not None else "—") + " |")
    lines.append("")
    lines.append(f"Streaming: a Python loop over {m:,} bars, median of {repeats} alternating passes, "
                 f"ns of {timing} per bar:")
    lines.append("")
    lines.append("| indicator | kavora `update` | `math.fabs(x)` loop | ratio to `fabs` | "
                 "`talib.stream` on the last lookback+1 bars | ratio to TA-Lib |")
    lines.append("|---|---|---|---|---|---|")
    for name, k, t, b in stream:
        lines.append(f"| {name} | {k:.0f} | {b:.0f} | {k / b:.2f} | {t:.0f} | {k / t:.2f} |")
    return "\n".join(lines)


NOTES = """Notes:
- TA-Lib runs each indicator as one C loop over the arrays. kavora's `feed`
  hands the chain 1024 rows at a time, read in place from the caller's
  buffer, and every indicator of this table runs its column form: the node
  reads its source's results for a run of rows (the inputs themselves when
  the source is `identity()`), keeps its running state in registers over the
  run and writes the output array directly (multi-output indicators straight
  into their line arrays), so nothing is dispatched per bar. The results are
  bit for bit those of `update` (tests/python/test_feed_batch.py and the core
  column tests).
- The floor column is bench/floor_bench.cpp: a bare C++ loop of the
  arithmetic the indicator defines, with the project's flags. EMA, RSI and
  ATR are bound by their recurrences, which kavora computes exactly as
  written (the EMA step `(x * alpha) + ((1 - alpha) * prev)`, Wilder's
  `((n - 1) * prev + x) / n` with its division on every bar); their floors
  sit above TA-Lib's loops, which run faster than that dependency chain
  allows for the exact expression (their results differ in the last bits,
  last column).
- Standard deviation, Bollinger, correlation and linear regression
  recompute their centred sums over the window on every bar, in the fixed
  four-partial-sum order (so a window's rounding never depends on its
  history), where TA-Lib keeps running sums of squares: O(period) against
  O(1) per bar. kavora runs four rows a pass over the window (each slot
  loaded once for the four, every row's partial sums in lanes of their own,
  in AVX2 registers where the processor has them, else SSE2 pairs), well
  below the scalar floor loop; the gap to TA-Lib grows with the period all
  the same, as the arithmetic per bar does.
- Correlation, covariance and beta run each leg's column (both legs here are
  candle fields); a pair of legs over one shared multi-output cell advances
  row by row, as its cell requires.
- Candle indicators read the frame's columns in place: a chain of candles
  says which fields it reads, and ATR, Williams %R, MFI and the pair
  statistics (a field leg reads its column) take the columns themselves;
  other candle nodes run over candles staged with only the fields they
  read.
- The floors write a fresh output array every pass, as np.empty gives one
  to TA-Lib and to `feed` (a freed array is reused warm, here as in the
  script's process).
- Memory: both allocate their output arrays only (kavora's chain state is a
  few KiB outside tracemalloc); the fresh-process peak RSS grows by the
  output arrays and nothing else. The stochastic row is TA-Lib's second
  (%D) line.
- Streaming: kavora's `update` from Python costs a Python call plus the
  chain; `talib.stream` recomputes over the slice it is given on every call
  (and EMA-type results restart from that slice), so it is many times slower
  per bar. The `math.fabs` loop is the same Python loop around a trivial
  builtin.
"""

SECTION = "## talib_compare.py — kavora against TA-Lib and pandas"


def write_readme(table, cmd):
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "README.md")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    body = (f"{SECTION}\n\n"
            "A plain script (no build target); TA-Lib is a benchmark-only extra\n"
            "(`pip install ta-lib`), never a dependency of the module:\n\n"
            f"```\npip install ta-lib\n{cmd}\n```\n\n"
            "Measured on the shared development machine (8 × 2.45 GHz, GCC 12, `-O2`,\n"
            f"CPython {sys.version.split()[0]}, NumPy {np.__version__}, TA-Lib {talib.__version__}"
            + (f", pandas {pd.__version__}" if pd else "") + (f", polars {pl.__version__}" if pl else "")
            + f"), load average {os.getloadavg()[0]:.0f} from parallel builds:\n\n"
            f"{table}\n\n{NOTES}")
    pat = re.compile(re.escape(SECTION) + r".*?(?=\n## |\Z)", re.S)
    text = pat.sub(lambda _: body.rstrip("\n") + "\n", text) if pat.search(text) else text.rstrip("\n") + "\n\n" + body
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bars", type=int, default=1_000_000)
    ap.add_argument("--stream-bars", type=int, default=100_000)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--readme", action="store_true")
    ap.add_argument("--only", default="", help="run only the indicators whose name contains this text")
    ap.add_argument("--no-stream", action="store_true", help="skip the streaming part")
    ap.add_argument("--no-rss", action="store_true", help="skip the fresh-process peak RSS runs")
    ap.add_argument("--floors", help="floor_bench --benchmark_format=json output: adds the bare-loop floor column")
    ap.add_argument("--clock", choices=sorted(CLOCK), default="wall",
                    help="what a pass is timed by: wall time, or the process's CPU time")
    ap.add_argument("--rss-one", help=argparse.SUPPRESS)
    ap.add_argument("--rss-who", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.rss_one:
        rss_one(a.rss_one, a.rss_who, a.bars)
        return
    global clock
    clock = CLOCK[a.clock]
    d = make_data(a.bars)
    batch = bench_batch(d, a.repeats, a.only, not a.no_rss)
    stream = [] if a.no_stream else bench_stream(d, a.stream_bars, a.repeats, a.only)
    table = render(batch, stream, a.bars, a.stream_bars, a.repeats, read_floors(a.floors, a.clock == "cpu"), a.clock)
    print(table)
    if a.readme:
        write_readme(table, "./build/bench/bench/floor_bench --benchmark_format=json > /tmp/floors.json\n"
                            "PYTHONPATH=build/<dir>/python python3 bench/talib_compare.py --floors /tmp/floors.json "
                            f"--clock {a.clock} --readme")


if __name__ == "__main__":
    main()
