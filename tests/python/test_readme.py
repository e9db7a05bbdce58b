"""The README as a user meets it: every Python block runs as written from the
repository root, and the metric names it lists are the engine's."""
import pathlib
import re
import subprocess
import sys

import pytest

import kavora as ta

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()


def python_blocks():
    return [(README.count("\n", 0, m.start()) + 2, m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```", README, re.S | re.M)]


def reaches_a_provider(code):
    # Tests never reach the internet: a block that downloads from a real service
    # is compiled, not run (the providers' own tests run against the fakes).
    return "ta.fetch(" in code or "ta.tickers(" in code or ").fetch(" in code


BLOCKS = python_blocks()


@pytest.mark.parametrize("line, code", BLOCKS, ids=[f"line-{line}" for line, _ in BLOCKS])
def test_every_python_block_runs_as_written(line, code):
    compile(code, f"README.md:{line}", "exec")
    if reaches_a_provider(code):
        return
    done = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"README.md line {line}:\n{done.stderr}"


def listed_metric_names():
    section = README[README.index("### Metric names"):]
    section = section[:section.index("\n## ")]
    names = []
    for item in re.findall(r"^- `(\w+)`: (.*?)(?=^- |\Z)", section, re.S | re.M):
        key, leaves = item
        names += [f"{key}.{leaf.strip()}" for leaf in leaves.replace("\n", " ").split(",")]
    return names


def sample_bars(n=80):
    closes = [100.0 + i % 7 - i % 3 for i in range(n)]
    return [ta.Snapshot({"SAMPLE": ta.Atom(ta.Candle(c, c + 1.0, c - 1.0, c, 1.0), time=i)})
            for i, c in enumerate(closes)]


DOC = (ROOT / "examples" / "ma_cross.yaml").read_text()


def test_the_listed_metric_names_are_the_engines():
    names = listed_metric_names()
    assert len(names) == len(set(names)) == 68
    # Every listed name is one the engine knows ...
    sweep = ta.optimize(DOC, sample_bars(), grid=[{"FAST": 3, "SLOW": 5}], metric_names=names)
    assert set(sweep[0].metrics) == set(names)
    # ... and every number of a metrics document is listed.
    wallet = ta.PaperWallet(10_000.0)
    wallet.set_costs_for("SAMPLE", {"commission": {"percentage": {"rate": 0.002}}})
    doc = ta.evaluate_report(ta.load_spec(DOC, params={"FAST": 3, "SLOW": 5}).run(wallet, sample_bars()))
    shown = {f"{key}.{leaf}" for key, section in doc.items() if isinstance(section, dict)
             for leaf, v in section.items() if isinstance(v, (int, float)) and not isinstance(v, bool)}
    assert shown <= set(names)


@pytest.mark.parametrize("asked, suggested", [
    ("sharp", "`risk_adjusted.sharpe`"),
    ("Sharpe", "`risk_adjusted.sharpe`"),
    ("max_drawdown", "`drawdown.max`"),
    ("risk_adjusted.sharp", "`risk_adjusted.sharpe`"),
])
def test_an_unknown_metric_points_at_the_names_and_the_closest(asked, suggested):
    with pytest.raises(ta.SpecError) as e:
        ta.optimize(DOC, sample_bars(), grid=[{"FAST": 3, "SLOW": 5}], best_by=asked)
    text = str(e.value)
    assert text.startswith(f"optimize: unknown metric `{asked}` (see \"Metric names\" in the README for available "
                           "names); did you mean ")
    assert suggested in text
    assert "### Metric names" in README


def test_a_name_like_none_gets_no_guess():
    with pytest.raises(ta.SpecError) as e:
        ta.optimize(DOC, sample_bars(), grid=[{"FAST": 3, "SLOW": 5}], best_by="zzzz")
    assert str(e.value) == ("optimize: unknown metric `zzzz` (see \"Metric names\" in the README for available "
                            "names)")


def test_the_quick_start_names_the_examples_in_the_order_they_run():
    script = (ROOT / "scripts" / "run_example.sh").read_text()
    run = re.findall(r"examples/(\w+\.py)", script)
    said = README[README.index("`run_example.sh` runs the examples in this order"):]
    said = said[:said.index("\n\n")]
    assert re.findall(r"`(\w+\.py)`", said) == run
