"""Bootstrap index sequences through kavora._testing.resample_indices: the
seeded ChaCha8 stream, the scheme names and the block rules."""
import math

import pytest

import kavora._testing as hooks


@pytest.mark.parametrize("scheme", ["iid", "moving-block", "moving_block", "stationary"])
def test_sequences_reproduce_from_the_seed(scheme):
    a = hooks.resample_indices(200, scheme, 5.0, 42)
    assert a == hooks.resample_indices(200, scheme, 5.0, 42)
    assert a != hooks.resample_indices(200, scheme, 5.0, 43)
    assert len(a) == 200 and all(0 <= i < 200 for i in a)


def test_length_zero_and_one():
    for scheme in ("iid", "moving-block", "stationary"):
        assert hooks.resample_indices(0, scheme, 3.0, 0) == []
        assert hooks.resample_indices(1, scheme, 3.0, 0) == [0]


def test_block_rules():
    iid = hooks.resample_indices(50, "iid", 0.0, 9)
    # The float block is max(block, 1) truncated: 0, 0.5, 1.9 and NaN are all 1.
    for block in (0.0, 0.5, 1.9, math.nan):
        assert hooks.resample_indices(50, "moving-block", block, 9) == iid
    # A block of at least n is one rotation of 0..n-1.
    rot = hooks.resample_indices(10, "moving_block", 10.7, 3)
    assert rot == [(rot[0] + k) % 10 for k in range(10)]
    runs = hooks.resample_indices(40, "moving-block", 4.0, 1)
    for start in range(0, 40, 4):
        assert runs[start : start + 4] == [(runs[start] + k) % 40 for k in range(4)]
    # A stationary mean block <= 1 restarts after every index, yet is not iid.
    assert hooks.resample_indices(50, "stationary", 1.0, 9) != iid


def test_bad_arguments():
    with pytest.raises(ValueError, match=r"^unknown scheme `block` \(expected iid \| moving-block \| stationary\)$"):
        hooks.resample_indices(5, "block", 1.0, 0)
    with pytest.raises(OverflowError):
        hooks.resample_indices(-1, "iid", 1.0, 0)
    with pytest.raises(TypeError):
        hooks.resample_indices(5, "iid", 1.0, 0.5)
    with pytest.raises(MemoryError):
        hooks.resample_indices(2**62, "iid", 1.0, 0)
