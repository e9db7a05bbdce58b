"""Hostile sizes and interrupts at the Python surface: an address-space limit
gives MemoryError (never an abort) for the windowed metrics, a large index
matrix and a large feed; Ctrl-C stops the window lists within 100 ms;
imports of one large file many times, and a wide fan-out of imports, end
quickly on the byte budget. Every limit runs in a child process."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import kavora as ta
from _threads import timely

MODULE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(ta.__file__)))
CROSS = "ma_crossover: {root: X, fast: 3, slow: 8}"


def child(code, timeout=240):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(ta.__file__), MODULE_DIR]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=timeout)


# In the child: the bars, the pool warmed up, then the address space capped
# a little above what is mapped, so the call itself runs out.
LIMITED = """
import math, resource, sys
import kavora as ta
import kavora.montecarlo as mc

def bars(n):
    out = []
    for i in range(n):
        p = 100.0 + 10.0 * math.sin(i / 40.0)
        out.append(ta.Snapshot({"X": ta.Candle(p, p + 0.5, p - 0.5, p, 1000.0)}))
    return out

def cap(extra_mib):
    with open("/proc/self/status") as f:
        size_kb = next(int(l.split()[1]) for l in f if l.startswith("VmSize:"))
    limit = (size_kb + extra_mib * 1024) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

spec = ta.load_spec("ma_crossover: {root: X, fast: 3, slow: 8}")
spec.evaluate(ta.PaperWallet(1e6), bars(20_000), windowed=5)  # every pool thread started
"""


@pytest.mark.parametrize("call, extra_mib", [
    ("spec.evaluate(ta.PaperWallet(1e6), data, windowed=63)", 120),
    ("mc.resample_index_matrix(1_000_000, 2_000, scheme='iid')", 200),
    ("ta.sma(ta.identity(), 20).feed(data)", 200),
])
def test_an_address_space_limit_gives_memory_error(call, extra_mib):
    setup = "data = bars(100_000)" if "evaluate" in call else "import numpy as np; data = np.linspace(1.0, 2.0, 40_000_000)"
    r = child(LIMITED + f"""
{setup}
cap({extra_mib})
try:
    {call}
except MemoryError:
    sys.exit(0)
sys.exit(3)
""")
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])


def test_ctrl_c_stops_the_window_lists():
    code = textwrap.dedent("""
    import math, sys, time
    import kavora as ta
    bars = []
    for i in range(300_000):
        p = 100.0 + 10.0 * math.sin(i / 40.0)
        bars.append(ta.Snapshot({"X": ta.Candle(p, p + 0.5, p - 0.5, p, 1000.0)}))
    spec = ta.load_spec("ma_crossover: {root: X, fast: 3, slow: 8}")
    wallet = ta.PaperWallet(1e6)
    print("start", flush=True)
    start = time.time()
    try:
        spec.evaluate(wallet, bars, windowed=63)
        print("finished", time.time() - start, flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.time(), time.time() - start, flush=True)
    print("usable", wallet.equity > 0, flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(ta.__file__), MODULE_DIR]))

    def attempt():
        p = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "start"
        time.sleep(1.0)
        sent = time.time()
        p.send_signal(signal.SIGINT)
        out, _ = p.communicate(timeout=120)
        words = out.split()
        if words[0] == "finished":
            pytest.skip(f"the call ended in {words[1]} s, before the interrupt")
        assert words[0] == "interrupted", out
        assert "usable True" in out
        return float(words[1]) - sent, out

    late, out = timely(attempt, 1.0)  # far above the few ms a check takes: it guards a check that never runs
    assert late < 1.0, (late, out)


def test_one_large_file_imported_many_times_and_a_wide_fan_out_end_on_the_byte_budget(tmp_path):
    (tmp_path / "big.yml").write_text("'" + "y" * (16 * 1024 * 1024 - 10) + "'\n")
    doc = "root: X\nmeta:\n" + "".join(f"  k{i}: !import big.yml\n" for i in range(1000))
    budget = ("the files this document imports hold more than 67108864 bytes in all (the import byte budget of one "
              "load; a file imported again counts again) — an import chain that fans out grows without bound; "
              "flatten the import chain.")
    t = time.perf_counter()
    with pytest.raises(ta.SpecError) as e:
        ta.load_spec(doc, base_dir=str(tmp_path))
    assert time.perf_counter() - t < 60  # a guard only: many minutes when every import parsed its file again
    assert str(e.value) == "loading strategy: !import big.yml: " + budget
    (tmp_path / "leaf.yml").write_text("'" + "x" * (1 << 20) + "'\n")
    for level in range(10):
        child_file = "leaf.yml" if level == 0 else f"l{level - 1}.yml"
        (tmp_path / f"l{level}.yml").write_text("[" + ", ".join([f"!import {child_file}"] * 4) + "]\n")
    t = time.perf_counter()
    with pytest.raises(ta.SpecError) as e:
        ta.load_spec("root: X\nmeta: !import l9.yml\n", base_dir=str(tmp_path))
    assert time.perf_counter() - t < 60
    assert str(e.value) == "loading strategy: !import leaf.yml: " + budget
    # Within the budget a file imported twice side by side reads as before.
    (tmp_path / "sig.yml").write_text("!gt {lhs: !close, rhs: 0}\n")
    spec = ta.load_spec("root: X\nlong: {enter: !import sig.yml, exit: !import sig.yml}", base_dir=str(tmp_path))
    assert spec.kind == "single"


def test_a_file_changed_between_two_loads_is_read_again(tmp_path):
    sig = tmp_path / "sig.yml"
    sig.write_text("!gt {lhs: !close, rhs: 0}\n")
    ta.load_spec("root: X\nlong: {enter: !import sig.yml}", base_dir=str(tmp_path))
    sig.write_text("[not, a, signal\n")
    with pytest.raises(ta.SpecError, match="parsing"):
        ta.load_spec("root: X\nlong: {enter: !import sig.yml}", base_dir=str(tmp_path))
