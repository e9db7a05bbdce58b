"""Fake market-data services on 127.0.0.1 for the tests and the benchmarks.

harness.FakeServer serves one service handler (binance.BinanceFake, ...) with
a fault schedule and a request log; serve.py runs one from the command line.
"""
