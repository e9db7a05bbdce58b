"""examples/sweep.py, shown in the README: the crossover swept over the
sample bars, the top five rows printed best first."""
import pathlib
import runpy
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_sweep_example_prints_the_top_five(capsys, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["sweep.py", str(ROOT / "examples" / "data" / "sample_daily.csv")])
    runpy.run_path(str(ROOT / "examples" / "sweep.py"), run_name="__main__")
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Sweep(rows=20, columns=2) over 500 bars of SAMPLE, best by Sharpe:"
    rows = [line.split() for line in lines[2:7]]
    sharpe = [float(r[2]) for r in rows]
    assert sharpe == sorted(sharpe, reverse=True)
    assert lines[7] == f"best: FAST={rows[0][0]}, SLOW={rows[0][1]}"


def test_the_readme_shows_what_the_sweep_example_prints(capsys, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["sweep.py", str(ROOT / "examples" / "data" / "sample_daily.csv")])
    runpy.run_path(str(ROOT / "examples" / "sweep.py"), run_name="__main__")
    printed = capsys.readouterr().out.splitlines()
    readme = (ROOT / "README.md").read_text()
    start = readme.index("\n" + printed[0] + "\n")
    shown = readme[start + 1:readme.index("```", start)].splitlines()
    assert shown == printed
