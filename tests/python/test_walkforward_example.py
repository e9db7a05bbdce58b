"""examples/walkforward.py, shown in the README: each fold's winner, then the
composite's total return beside the hindsight point's."""
import pathlib
import runpy
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_walkforward_example_prints_its_folds(capsys, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["walkforward.py", str(ROOT / "examples" / "data" / "sample_daily.csv")])
    runpy.run_path(str(ROOT / "examples" / "walkforward.py"), run_name="__main__")
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == ("WalkForwardResult(folds=4, is=200, oos=50, embargo=0) over 500 bars of SAMPLE, "
                        "61 skipped for readiness:")
    folds = [line.split() for line in lines[2:6]]
    assert [f[0] for f in folds] == ["0", "1", "2", "3"]
    assert folds[-1][2] == "411-500"
    assert lines[6].startswith("walk-forward composite: ") and lines[6].endswith(" % over 239 bars")
    assert lines[7].startswith("best in-sample point FAST=")
