"""How a program ends while daemon threads are inside the module.

Each case starts a daemon thread that loops on one call (a document run,
`optimize`, an indicator `feed`, `Snapshot.from_frames`) and ends the main
thread after a moment: by returning, by `sys.exit(3)`, or by an unhandled
Ctrl-C (SIGINT). The process must end with the interpreter's own status:
0, 3, or killed by SIGINT (-2) as CPython does after an unhandled
KeyboardInterrupt.

    python bench/exit_daemon.py [rounds]
"""
import collections
import pathlib
import subprocess
import sys

# The child is the one the tests run (tests/python/test_processes.py).
ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from test_processes import EXIT_CHILD  # noqa: E402

EXPECTED = {"return": 0, "sys.exit": 3, "sigint": -2}


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    print(f"{'call on daemon threads':<24} {'main thread ends by':<20} exit statuses of {rounds}")
    ok = True
    for what in ("run", "optimize", "feed", "from_frames"):
        for how in ("return", "sys.exit", "sigint"):
            seen = collections.Counter()
            for _ in range(rounds):
                p = subprocess.run([sys.executable, "-c", EXIT_CHILD, what, how, str(ROOT / "examples" / "ma_cross.yaml"),
                                    str(ROOT / "examples" / "data" / "sample_daily.csv")],
                                   capture_output=True, text=True, timeout=120)
                seen[p.returncode] += 1
                if p.returncode != EXPECTED[how] and p.stderr:
                    print(p.stderr[-400:], file=sys.stderr)
            ok &= seen[EXPECTED[how]] == rounds
            shown = ", ".join(f"{code}: {n}" for code, n in sorted(seen.items()))
            print(f"{what:<24} {how:<20} {shown}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
