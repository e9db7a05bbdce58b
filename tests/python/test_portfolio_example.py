"""examples/portfolio.py, shown in the README, run as a script: three
children on one account, each child's equity read back, the rows adding up
to the account."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_portfolio_example_runs_and_adds_up():
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "portfolio.py"),
                          str(ROOT / "examples" / "data" / "sample_daily.csv")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "500 bars of SAMPLE, ALT, LAG; Portfolio(children=[momentum, pairs, trend])"
    assert [line.split()[0] for line in lines[1:5]] == ["momentum", "pairs", "trend", "account"]
    assert lines[1].split()[1] == "5000.00" and lines[4].split()[1] == "10000.00"
    assert lines[-1] == "children add up to the account on every bar: True"
