"""ScoreTable: the row x member table of replicate scores, its conversions,
its borrow rules and its decomposition, checked against a two-way analysis
of variance computed here with NumPy."""
import math
import random

import numpy as np
import pytest

import kavora as ta


def filled(cells):
    return ta.ScoreTable.from_cells(cells)


def test_empty_table():
    t = ta.ScoreTable(0, 0)
    assert (t.rows, t.members, t.populated, t.observations, t.replicated_cells) == (0, 0, 0, 0, 0)
    assert t.cell(0, 0) == []
    assert t.cell_mean(0, 0) is None
    assert t.decompose() is None
    assert repr(t) == "ScoreTable(rows=0, members=0, populated=0, observations=0)"
    assert ta.ScoreTable(rows=2, members=3).members == 3


@pytest.mark.parametrize("row, member, value", [
    (2, 0, 1.0), (0, 3, 1.0), (0, 0, math.nan), (0, 0, math.inf), (0, 0, -math.inf),
])
def test_pushes_out_of_range_or_not_finite_change_nothing(row, member, value):
    t = ta.ScoreTable(2, 3)
    t.push(1, 1, 5.0)
    assert t.push(row, member, value) is None
    assert (t.populated, t.observations) == (1, 1)
    assert t.cell(row, member) == []


def test_push_converts_like_float():
    class Floaty:
        def __float__(self):
            return 2.5

    t = ta.ScoreTable(1, 1)
    for v in (1, True, Floaty(), np.float64(0.5)):
        t.push(0, 0, v)
    assert t.cell(0, 0) == [1.0, 1.0, 2.5, 0.5]
    t.push(row=0, member=0, value=3)
    assert t.observations == 5


@pytest.mark.parametrize("call, exc, name", [
    (lambda t: t.push("0", 0, 1.0), TypeError, "row"),
    (lambda t: t.push(0, 0.0, 1.0), TypeError, "member"),
    (lambda t: t.push(0, 0, "1.0"), TypeError, "value"),
    (lambda t: t.push(-1, 0, 1.0), OverflowError, "row"),
    (lambda t: t.extend(0, 0, "12"), TypeError, "values"),
    (lambda t: t.extend(0, 0, 3.0), TypeError, "values"),
    (lambda t: t.extend(0, 0, [1.0, "x"]), TypeError, "values"),
    (lambda t: ta.ScoreTable(-1, 2), OverflowError, "rows"),
    (lambda t: ta.ScoreTable(1, 2.0), TypeError, "members"),
])
def test_argument_errors_leave_the_table_unchanged(call, exc, name):
    t = ta.ScoreTable(2, 2)
    t.push(0, 0, 1.0)
    with pytest.raises(exc) as info:
        call(t)
    assert f"while processing '{name}'" in getattr(info.value, "__notes__", [])
    assert (t.populated, t.observations) == (1, 1)


def test_extend():
    t = ta.ScoreTable(2, 2)
    t.extend(0, 1, [1.0, math.nan, 2.0])
    assert t.cell(0, 1) == [1.0, 2.0]
    t.extend(0, 1, [])
    t.extend(5, 0, [1.0])
    t.extend(1, 0, (4.0,))
    assert t.observations == 3
    assert t.cell_mean(0, 1) == 1.5
    assert t.cell_mean(1, 1) is None
    assert t.cell_mean(9, 9) is None
    # A cell with one value is populated but not replicated.
    assert (t.populated, t.replicated_cells) == (2, 1)


def test_from_cells_shapes():
    assert repr(filled([])) == "ScoreTable(rows=0, members=0, populated=0, observations=0)"
    one = filled([[[]]])
    assert (one.rows, one.members, one.populated) == (1, 1, 0)
    t = filled([[[1.0, math.inf], []], [[2, 3], [4.0]]])
    assert (t.rows, t.members, t.populated, t.observations) == (2, 2, 3, 4)
    assert t.cell(1, 0) == [2.0, 3.0]
    assert ta.ScoreTable(1, 1).from_cells([[[1.0]]]).observations == 1  # callable on an instance
    with pytest.raises(ValueError) as info:
        filled([[[1.0], [2.0]], [[3.0]]])
    assert str(info.value) == (
        "ScoreTable.from_cells: row 1 has 1 members but row 0 has 2 \u2014 every row must span the same members; "
        "an unmeasured pair is an empty sequence, not a missing column")


@pytest.mark.parametrize("cells", [
    "abc", [["ab"]], [[["a"]]], [[[1.0]], 5], [[[1.0], [2.0]], [[3.0]], [["x"]]],
])
def test_from_cells_converts_everything_before_the_shape_check(cells):
    # The last case is short in row 1, but its unconvertible row 2 is found first.
    with pytest.raises(TypeError) as info:
        filled(cells)
    assert "while processing 'cells'" in info.value.__notes__


def test_capacity_overflow_is_a_memory_error():
    for rows, members in ((2**40, 2**40), (2**63, 4), (2**62, 2**2)):
        with pytest.raises(MemoryError, match="^capacity overflow$"):
            ta.ScoreTable(rows, members)


def test_borrow_conflicts():
    t = ta.ScoreTable(2, 2)

    class PushesBack:
        def __float__(self):
            t.push(0, 0, 1.0)
            return 2.0

    class ReadsBack:
        def __float__(self):
            t.populated
            return 2.0

    class PushesWhileRead:
        def __index__(self):
            t.push(0, 0, 1.0)
            return 0

    for hook in (PushesBack(), ReadsBack()):
        for call in (lambda: t.push(1, 1, hook), lambda: t.extend(1, 1, [hook])):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == "Already mutably borrowed"
    with pytest.raises(RuntimeError) as info:
        t.cell(PushesWhileRead(), 0)
    assert str(info.value) == "Already borrowed"
    assert t.observations == 0
    t.push(0, 0, 1.0)  # usable afterwards
    assert t.observations == 1


def test_decompose_thresholds():
    five = filled([[[1.0], [2.0], [3.0]], [[4.0], [5.0], []]])
    assert five.populated == 5 and five.decompose() is None
    one_member = filled([[[float(r)]] for r in range(8)])
    assert one_member.decompose() is None
    d = filled([[[1.0], [2.0], [4.0]], [[2.0], [5.0], [3.0]]]).decompose()
    assert isinstance(d, ta.PanelDecomposition)
    assert (d.summary.cells, d.summary.live_rows, d.summary.live_members) == (6, 2, 3)


def test_decomposition_keeps_its_table_copy():
    t = filled([[[1.0, 1.5], [2.0]], [[2.0], [5.0, 4.0]], [[0.0], [1.0]]])
    d = t.decompose()
    before = (d.demeaned, d.shrunk, d.summary.support)
    t.push(0, 1, 100.0)
    t.push(2, 0, -50.0)
    assert (d.demeaned, d.shrunk, d.summary.support) == before
    assert d.summary.support == 2 / 6


# ---- the fit against a separately computed two-way analysis of variance ----

def anova(cells):
    """Two-way layout on cell means (each cell weighing 1), the replicate
    counts entering the interaction sum of squares, as the estimator defines
    it; on a balanced table the margins are the exact effects."""
    ybar = np.array([[np.mean(c) for c in row] for row in cells])
    n = np.array([[len(c) for c in row] for row in cells], dtype=float)
    R, M = ybar.shape
    mu = ybar.mean()
    alpha = ybar.mean(axis=1) - mu
    beta = ybar.mean(axis=0) - mu
    gamma = ybar - mu - alpha[:, None] - beta[None, :]
    ss_gamma = float((n * gamma**2).sum())
    ms_gamma = ss_gamma / ((R - 1) * (M - 1))
    replicated = n >= 2
    ss_eps = sum(float(((np.array(c) - np.mean(c)) ** 2).sum()) for row in cells for c in row if len(c) >= 2)
    df_eps = float((n[replicated] - 1).sum())
    k = int(replicated.sum())
    n_tilde = k / float((1 / n[replicated]).sum()) if k else 1.0
    out = dict(mu=mu, alpha=alpha, beta=beta, gamma=gamma, ms_gamma=ms_gamma, n_tilde=n_tilde,
               row_var=float(alpha.var()), member_var=float(beta.var()))
    if df_eps > 0:
        sigma2 = ss_eps / df_eps
        tau2 = max((ms_gamma - sigma2) / n_tilde, 0.0)
        total = sigma2 / n_tilde + tau2
        out.update(sigma2=sigma2, tau2=tau2, lam=min(1.0, tau2 / total) if total > 0 else 0.0)
    else:
        out.update(sigma2=None, tau2=max(ms_gamma, 0.0), lam=None)
    return out


def random_cells(rng, rows, members, counts):
    return [[[rng.gauss(0.4 * r - 0.3 * m + 0.5 * ((r * m) % 3), 1.0) for _ in range(rng.choice(counts))]
             for m in range(members)] for r in range(rows)]


@pytest.mark.parametrize("rows, members, counts, seed", [
    (3, 4, [2], 1), (3, 4, [3], 2), (3, 4, [2, 3], 3), (6, 5, [2], 4), (6, 5, [3], 5), (6, 5, [2, 3], 6),
    (6, 5, [1], 7),
])
def test_fit_matches_two_way_anova(rows, members, counts, seed):
    cells = random_cells(random.Random(seed), rows, members, counts)
    d = filled(cells).decompose()
    want = anova(cells)
    close = dict(abs=1e-12, rel=1e-12)
    assert d.grand_mean == pytest.approx(want["mu"], **close)
    assert d.row_effects == pytest.approx(list(want["alpha"]), **close)
    assert d.member_effects == pytest.approx(list(want["beta"]), **close)
    assert np.array(d.interactions) == pytest.approx(want["gamma"], **close)
    s = d.summary
    assert s.balanced and s.cells == rows * members
    assert s.row_variance == pytest.approx(want["row_var"], **close)
    assert s.member_variance == pytest.approx(want["member_var"], **close)
    assert s.mean_replicates == pytest.approx(want["n_tilde"], **close)
    assert s.interaction_variance == pytest.approx(want["tau2"], **close)
    if want["sigma2"] is None:
        assert s.residual_variance is None and s.disagreement is None
        assert s.interaction_variance == pytest.approx(want["ms_gamma"], **close)  # MS of the interaction
    else:
        assert s.residual_variance == pytest.approx(want["sigma2"], **close)
        assert s.disagreement == pytest.approx(want["lam"], **close)
        # The shrunk surface is mu + alpha + lambda x gamma.
        shrunk = want["mu"] + want["alpha"][:, None] + want["lam"] * want["gamma"]
        assert np.array(d.shrunk) == pytest.approx(shrunk, **close)
    demeaned = np.array([[np.mean(c) for c in row] for row in cells]) - want["beta"][None, :]
    assert np.array(d.demeaned) == pytest.approx(demeaned, **close)


def test_ragged_table_converges_within_its_passes():
    rng = random.Random(99)
    cells = [[[rng.gauss(0.2 * r + m, 1.0) for _ in range(rng.choice([1, 2, 3]))] if rng.random() > 0.3 else []
              for m in range(7)] for r in range(20)]
    d = filled(cells).decompose()
    assert not d.summary.balanced
    mu, alpha, beta = d.grand_mean, d.row_effects, d.member_effects
    means = [[np.mean(c) if c else None for c in row] for row in cells]
    # A converged fit is a fixed point of its own passes, with centred margins.
    for r, row in enumerate(means):
        resid = [y - mu - beta[m] for m, y in enumerate(row) if y is not None]
        assert (alpha[r] is None) == (not resid)
        if resid:
            assert alpha[r] == pytest.approx(np.mean(resid), abs=1e-11)
    for m in range(7):
        resid = [means[r][m] - mu - alpha[r] for r in range(20) if means[r][m] is not None]
        assert beta[m] == pytest.approx(np.mean(resid), abs=1e-11)
    assert sum(a for a in alpha if a is not None) == pytest.approx(0.0, abs=1e-11)
    assert sum(beta) == pytest.approx(0.0, abs=1e-11)
