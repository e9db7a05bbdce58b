"""The README's main job, examples/main.py, run as a script: its resumed,
one-shot and builder runs agree and it prints its summary."""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_main_job_runs_and_agrees(tmp_path):
    state = tmp_path / "state.json"
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "main.py"),
                          str(ROOT / "examples" / "data" / "sample_daily.csv"), str(state)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "500 bars of SAMPLE"
    assert lines[1] == "holes: FAST (number), SLOW (number)"
    assert "bars_seen=250" in lines[2] and "bars_seen=500" in lines[2]
    assert "resumed == one run: curve True, fills True" in lines
    assert lines[-1] == "builder == document: fills True, curve True"
    assert any(line.startswith("30 fills") for line in lines)
    assert any("29 trades" in line for line in lines)
    # The state it saved reads back as the first chunk's.
    import kavora as ta
    assert ta.RunState(state.read_text()).bars_seen == 250
