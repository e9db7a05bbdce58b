"""Ctrl-C around long computations: the signal check of a bar loop on the
calling thread and the watched worker thread."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import kavora as ta
import kavora._testing as hooks

# A child process starts an endless loop, reports that it is running, gets
# a signal from the parent, and reports the exception, the time it was
# raised, and that the module still works afterwards. SIGUSR1's handler
# raises an exception of its own, which must arrive the same way.
CHILD = textwrap.dedent(
    """
    import signal, sys, time
    import kavora as ta, kavora._testing as hooks

    class FromHandler(Exception):
        pass

    def on_usr1(*_):
        raise FromHandler()

    signal.signal(signal.SIGUSR1, on_usr1)
    threaded = sys.argv[1] == "threaded"
    print("ready", flush=True)
    try:
        hooks.bar_loop(10**18, threaded=threaded)
        print("finished", flush=True)
    except (KeyboardInterrupt, FromHandler) as e:
        print(type(e).__name__, time.perf_counter(), flush=True)
    print("after", hooks.bar_loop(4097, threaded=threaded)[0], repr(ta.Frequency("1h")), flush=True)
    """
)


@pytest.mark.parametrize("mode", ["calling-thread", "threaded"])
@pytest.mark.parametrize(
    "sig, raised", [(signal.SIGINT, "KeyboardInterrupt"), (signal.SIGUSR1, "FromHandler")], ids=["SIGINT", "SIGUSR1"]
)
def test_a_signal_interrupts_a_long_loop(mode, sig, raised):
    with subprocess.Popen(
        [sys.executable, "-c", CHILD, mode], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    ) as proc:
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(0.3)  # let the loop get going with the interpreter lock released
            sent = time.perf_counter()
            proc.send_signal(sig)
            # Without the check the loop never ends, and this times out.
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
    assert proc.returncode == 0, err
    lines = [line.split() for line in out.splitlines()]
    assert lines[0][0] == raised
    # perf_counter is CLOCK_MONOTONIC, shared by both processes
    assert float(lines[0][1]) - sent < 2.0  # a guard only: the loop never ends without the check
    assert lines[1] == ["after", "4097", 'Frequency("1h")']


@pytest.mark.parametrize("bars, checks", [(0, 0), (1, 1), (4096, 1), (4097, 2), (8192, 2), (8193, 3)])
def test_signal_checks_before_every_4096th_bar(bars, checks):
    assert hooks.bar_loop(bars) == (bars, checks)


def test_signal_checks_over_a_list_of_snapshots():
    c = ta.Candle(1, 1, 1, 1, 1)
    bars = [{"A": c}] * 4097
    assert hooks.bar_loop(bars) == (4097, 2)
    assert hooks.bar_loop([]) == (0, 0)


def test_a_quick_worker_is_never_polled():
    fed, polls = hooks.bar_loop(10, threaded=True)
    assert fed == 10 and polls <= 1


@pytest.mark.parametrize("threaded", [False, True])
def test_a_stop_inside_the_loop_reaches_python_as_panic(threaded):
    with pytest.raises(BaseException) as e:
        hooks.bar_loop(100, threaded=threaded, panic_at=7)
    assert type(e.value) is hooks.PanicException
    assert str(e.value) == "probe stop at bar 7"
    # the interpreter lock was given back: the module keeps working
    assert hooks.bar_loop(5, threaded=threaded)[0] == 5
