"""Whether a call lets other Python threads run: a counting thread spins
while the call runs."""
import threading
import time


def counted_during(call):
    """(call's result, how often another thread counted while it ran)."""
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        time.sleep(0.05)
        before = counter[0]
        result = call()
        during = counter[0] - before
    finally:
        stop.set()
        t.join()
    return result, during
