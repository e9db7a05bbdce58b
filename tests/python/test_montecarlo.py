"""kavora.montecarlo: the bootstrap index sequences, their determinism, the
schemes and the argument errors."""
import sys

import pytest

import kavora as ta
from _notes import noted

mc = ta.montecarlo


def is_rotation(seq, n):
    return sorted(seq) == list(range(n)) and all(seq[i + 1] == (seq[i] + 1) % n for i in range(n - 1))


def test_submodule_registration():
    assert sys.modules["kavora.montecarlo"] is mc and mc.__name__ == "kavora.montecarlo"
    assert mc.__all__ == ["resample_indices", "resample_index_matrix"]
    assert mc.resample_indices.__module__ == "kavora.montecarlo"
    assert mc.resample_indices.__text_signature__ == "(n, *, scheme=\"stationary\", block=10.0, seed=0)"


@pytest.mark.parametrize("scheme", ["iid", "moving-block", "moving_block", "stationary"])
def test_determinism_rows_and_prefixes(scheme):
    kw = dict(scheme=scheme, block=3.0, seed=42)
    one = mc.resample_indices(25, **kw)
    assert one == mc.resample_indices(25, **kw) and len(one) == 25 and all(0 <= i < 25 for i in one)
    five = mc.resample_index_matrix(25, 5, **kw)
    assert five == mc.resample_index_matrix(25, 5, **kw)
    assert five[0] == one and five[:2] == mc.resample_index_matrix(25, 2, **kw)
    assert mc.resample_indices(0, **kw) == [] and mc.resample_index_matrix(0, 3, **kw) == [[], [], []]
    assert mc.resample_index_matrix(5, 0, **kw) == []
    assert mc.resample_indices(25, scheme=scheme, block=3.0, seed=43) != one


def test_moving_blocks():
    seq = mc.resample_indices(10, scheme="moving-block", block=3.0, seed=5)
    # Blocks are runs of three, the fourth cut to one; adjacent blocks may merge into longer runs.
    blocks = [seq[i:i + 3] for i in range(0, 10, 3)]
    assert [len(b) for b in blocks] == [3, 3, 3, 1]
    assert all(b[j + 1] == (b[j] + 1) % 10 for b in blocks for j in range(len(b) - 1))
    wrapped = [s for seed in range(200) for s in [mc.resample_indices(10, scheme="moving-block", block=3.0, seed=seed)]
               if any(s[i:i + 3] == [8, 9, 0] for i in (0, 3, 6))]
    assert wrapped  # a block may wrap past the end, as in 8, 9, 0
    assert is_rotation(mc.resample_indices(10, scheme="moving-block", block=10.0, seed=1), 10)
    assert is_rotation(mc.resample_indices(10, scheme="moving-block", block=50.0, seed=1), 10)
    iid = mc.resample_indices(10, scheme="iid", seed=1)
    for b in (1.0, 0.5, -3.0, float("nan")):
        assert mc.resample_indices(10, scheme="moving-block", block=b, seed=1) == iid


def test_stationary_and_iid_blocks():
    assert is_rotation(mc.resample_indices(12, scheme="stationary", block=float("inf"), seed=3), 12)
    assert mc.resample_indices(12, scheme="stationary", block=1.0, seed=3) != mc.resample_indices(12, scheme="iid", seed=3)
    assert mc.resample_indices(12, scheme="iid", block=2.0, seed=3) == mc.resample_indices(12, scheme="iid", block=99.0, seed=3)
    assert mc.resample_indices(12) == mc.resample_indices(12, scheme="stationary", block=10.0, seed=0)


@pytest.mark.parametrize(
    "kw, exc, name",
    [
        (dict(seed=-1), OverflowError, "seed"),
        (dict(seed=2**64), OverflowError, "seed"),
        (dict(seed=1.5), TypeError, "seed"),
        (dict(scheme=None), TypeError, "scheme"),
        (dict(block="3"), TypeError, "block"),
        (dict(block=None), TypeError, "block"),
    ],
)
def test_argument_errors(kw, exc, name):
    with pytest.raises(exc) as e:
        mc.resample_indices(4, **kw)
    assert noted(e.value, name)
    with pytest.raises(exc) as e:
        mc.resample_index_matrix(4, 2, **kw)
    assert noted(e.value, name)


def test_count_errors_and_unknown_schemes():
    for call, exc, name in [(lambda: mc.resample_indices(-1), OverflowError, "n"),
                            (lambda: mc.resample_indices(3.0), TypeError, "n"),
                            (lambda: mc.resample_index_matrix(3, -2), OverflowError, "permutations")]:
        with pytest.raises(exc) as e:
            call()
        assert noted(e.value, name)
    for name in ("Stationary", "block", ""):
        with pytest.raises(ValueError) as e:
            mc.resample_indices(3, scheme=name)
        assert str(e.value) == f"unknown scheme `{name}` (expected iid | moving-block | stationary)"
    with pytest.raises(TypeError):
        mc.resample_indices(3, "iid")


def test_impossible_sizes_are_memory_errors():
    for call in (lambda: mc.resample_index_matrix(2**40, 2**30), lambda: mc.resample_index_matrix(2**63, 2**63),
                 lambda: mc.resample_indices(2**63)):
        with pytest.raises(MemoryError):
            call()
