"""A plain-Python SipHash-1-3 and the hashes the value classes promise.

Written independently of the module so that the tests check the exact
digests, not the module against itself.
"""
import struct

MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash13(data: bytes, k0: int = 0, k1: int = 0) -> int:
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def sipround():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & MASK
        v1 = _rotl(v1, 13)
        v1 ^= v0
        v0 = _rotl(v0, 32)
        v2 = (v2 + v3) & MASK
        v3 = _rotl(v3, 16)
        v3 ^= v2
        v0 = (v0 + v3) & MASK
        v3 = _rotl(v3, 21)
        v3 ^= v0
        v2 = (v2 + v1) & MASK
        v1 = _rotl(v1, 17)
        v1 ^= v2
        v2 = _rotl(v2, 32)

    n = len(data)
    whole = n - n % 8
    for i in range(0, whole, 8):
        (m,) = struct.unpack_from("<Q", data, i)
        v3 ^= m
        sipround()
        v0 ^= m
    tail = data[whole:] + bytes(7 - n % 8)
    b = ((n & 0xFF) << 56) | int.from_bytes(tail, "little")
    v3 ^= b
    sipround()
    v0 ^= b
    v2 ^= 0xFF
    for _ in range(3):
        sipround()
    return v0 ^ v1 ^ v2 ^ v3


def python_hash(digest: int) -> int:
    h = digest - (1 << 64) if digest >= 1 << 63 else digest
    return -2 if h == -1 else h


_UNITS = {"m": 0, "h": 1, "d": 2, "w": 3, "M": 4}


def frequency_hash(count: int, unit: str) -> int:
    return python_hash(siphash13(struct.pack("<QI", _UNITS[unit], count)))


def _field(text):
    if text is None:
        return struct.pack("<Q", 0)
    return struct.pack("<Q", 1) + text.encode() + b"\xff"


def selector_hash(symbol=None, stream=None) -> int:
    return python_hash(siphash13(_field(symbol) + _field(stream)))


def atom_hash(time=None) -> int:
    if time is None:
        return python_hash(siphash13(struct.pack("<Q", 0)))
    return python_hash(siphash13(struct.pack("<Qq", 1, time)))
