"""Runs one fake service until stopped (SIGTERM, SIGINT or stdin closed with --stdin).

    python -m tests.fakes.serve binance --port-file F [--tls-dir D] [--port N]

The port is written to F once the server listens (F appears complete: it is
written beside and renamed). With --tls-dir the server speaks HTTPS with a
certificate of a new throwaway CA, whose certificate is D/ca.pem. The control
paths (/__fake/...) are on.
"""
import argparse
import os
import pathlib
import signal
import sys
import threading

from tests.fakes.harness import FakeServer

SERVICES = {"binance": "tests.fakes.binance:BinanceFake", "okx": "tests.fakes.okx:OkxFake",
            "kraken": "tests.fakes.kraken:KrakenFake", "coinbase": "tests.fakes.coinbase:CoinbaseFake",
            "yahoo": "tests.fakes.yahoo:YahooFake", "coingecko": "tests.fakes.coingecko:CoinGeckoFake",
            "vision": "tests.fakes.vision:VisionFake"}


def make_handler(name):
    module, cls = SERVICES[name].split(":")
    mod = __import__(module, fromlist=[cls])
    return getattr(mod, cls)()


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python -m tests.fakes.serve")
    ap.add_argument("service", choices=sorted(SERVICES))
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls-dir")
    ap.add_argument("--stdin", action="store_true", help="stop when stdin closes")
    args = ap.parse_args(argv)
    tls = None
    if args.tls_dir:
        from tests.fakes import tls as tlsmod
        tls = tlsmod.server_context(tlsmod.make_certificates(args.tls_dir))
    server = FakeServer(make_handler(args.service), tls=tls, port=args.port, control=True).start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    if args.stdin:
        threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    tmp = pathlib.Path(args.port_file + ".tmp")
    tmp.write_text(str(server.port))
    os.replace(tmp, args.port_file)
    done.wait()
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
