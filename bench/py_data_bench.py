"""Market data from Python: 10^6 one-minute bars from the fake Binance service
(tests/fakes, a child process on 127.0.0.1) with no pause between pages, the
wait (transfers and page decoding) and the frame building timed apart, per
output; each output in a process of its own for its peak RSS.

    PYTHONPATH=build/release/python python3 bench/py_data_bench.py [bars]
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
DAY0 = 1_600_041_600_000
CHILD = r"""
import json, sys, gc
import kavora._testing as T
def kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])
url, bars, output, rounds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
since, until = {day0}, {day0} + bars * 60_000
import importlib
if output in ("pandas", "polars"):
    importlib.import_module(output)
import numpy
best = None
base = kib("VmRSS:")
for r in range(rounds):
    gc.collect()
    frame, download, build = T.fetch_binance_timed(url, "BTCUSDT", "1m", since, until, output, 0)
    n = len(frame["time"])
    held = kib("VmRSS:")
    if best is None or download + build < best["download"] + best["frame"]:
        best = {{"bars": n, "download": download, "frame": build, "base_kib": base, "held_kib": held}}
    del frame
best["peak_kib"] = kib("VmHWM:")
print(json.dumps(best))
"""


def main():
    bars = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    port_file = tempfile.mktemp()
    server = subprocess.Popen([sys.executable, "-m", "tests.fakes.serve", "binance", "--port-file", port_file],
                              cwd=ROOT)
    try:
        while not os.path.exists(port_file):
            time.sleep(0.05)
        url = f"http://127.0.0.1:{open(port_file).read()}"
        cfg = json.dumps({"start": DAY0, "count": bars}).encode()
        urllib.request.urlopen(urllib.request.Request(url + "/__fake/config", data=cfg, method="POST")).read()
        print(f"load average {open('/proc/loadavg').read().split()[:3]}")
        env = dict(os.environ)
        child = CHILD.format(day0=DAY0)
        # The first run makes the fake build its series.
        subprocess.run([sys.executable, "-c", child, url, str(bars), "numpy", "1"], env=env, check=True,
                       capture_output=True)
        print("| output | bars | download (transfers + decoding) | frame | frame rate | peak RSS growth | RSS growth with the frame held |")
        print("|---|---|---|---|---|---|---|")
        for output in ("numpy", "polars", "pandas"):
            out = subprocess.run([sys.executable, "-c", child, url, str(bars), output, "3"], env=env, check=True,
                                 capture_output=True, text=True)
            r = json.loads(out.stdout.strip().splitlines()[-1])
            rate = r["bars"] / r["frame"] / 1e6
            peak = (r["peak_kib"] - r["base_kib"]) / 1024
            held = (r["held_kib"] - r["base_kib"]) / 1024
            print(f"| {output} | {r['bars']:,} | {r['download']:.2f} s | {r['frame'] * 1000:.0f} ms | "
                  f"{rate:.2f} M bars/s | {peak:.0f} MiB | {held:.0f} MiB |")
        print(f"load average {open('/proc/loadavg').read().split()[:3]}")
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
