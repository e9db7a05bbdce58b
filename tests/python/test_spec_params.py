"""Load-time placeholders, imports and document roots through kavora._testing:
a document loaded from a library of files, parameters filled from a caller's
map, default roots, and the confinement of imports to their root."""
import json

import pytest

import kavora as ta
import kavora._testing as hooks


def load(text, **kw):
    if "params" in kw and kw["params"] is not None:
        kw["params"] = json.dumps(kw["params"])
    return json.loads(hooks.load_tree(text, **kw))


def sub(tree, params, mode):
    out = hooks.substitute(json.dumps(tree), json.dumps(params), mode)
    if mode == "check":
        return json.loads(out[0]), json.loads(out[1])
    return json.loads(out)


@pytest.fixture
def library(tmp_path):
    root = tmp_path / "root"
    (root / "signals").mkdir(parents=True)
    (root / "signals" / "breakout.yml").write_text(
        "!gt { lhs: !close, rhs: !rolling_max { period: !param { key: N, type: integer, default: 20 } } }\n"
    )
    (tmp_path / "x.yml").write_text("secret: 1\n")
    return root


def test_a_strategy_composed_from_a_library(library):
    text = "entry: !import { path: signals/breakout.yml, params: { N: '55' } }\nexit: !import signals/breakout.yml\n"
    tree = load(text, base_dir=str(library))
    assert tree["entry"] == {"gt": {"lhs": {"close": None}, "rhs": {"rolling_max": {"period": 55}}}}
    # the unbound one keeps its placeholder until the caller substitutes
    assert tree["exit"]["gt"]["rhs"]["rolling_max"]["period"] == {
        "param": {"default": 20, "key": "N", "type": "integer"}
    }
    full = load(text, base_dir=str(library), params={"N": "30"})
    assert full["exit"]["gt"]["rhs"]["rolling_max"]["period"] == 30
    assert full["entry"]["gt"]["rhs"]["rolling_max"]["period"] == 55


@pytest.mark.parametrize("path", ["/etc/hostname", "../x.yml"])
def test_imports_outside_the_root_are_refused_and_read_nothing(library, path):
    target = "/etc/hostname" if path.startswith("/") else str(library.parent / "x.yml")
    import os

    if not os.path.exists(target):
        pytest.skip("no such file here")
    with pytest.raises(ValueError) as e:
        load(f"a: !import {path}\n", base_dir=str(library))
    canonical = os.path.realpath(target)
    assert str(e.value) == f"!import {path}: `{canonical}` is outside the import root `{library}`"
    assert "secret" not in str(e.value)


def test_imports_can_be_switched_off(library):
    with pytest.raises(ValueError, match=r"^!import is disabled for this caller \(no `base_dir`/filesystem access"):
        load("a: !import signals/breakout.yml", base_dir=str(library), imports=False)
    assert load("a: !param { key: K, default: 1 }", imports=False) == {"a": 1}


def test_import_root_narrower_than_the_base(library):
    (library / "signals" / "inner.yml").write_text("1\n")
    (library / "top.yml").write_text("2\n")
    assert load("!import ../top.yml", base_dir=str(library / "signals"), import_root=str(library)) == 2
    with pytest.raises(ValueError, match="is outside the import root"):
        load("!import ../top.yml", base_dir=str(library / "signals"), import_root=str(library / "signals"))
    assert load("!import inner.yml", base_dir=str(library / "signals")) == 1


def test_a_cycle_names_its_files(library):
    (library / "a.yml").write_text("!import b.yml\n")
    (library / "b.yml").write_text("!import a.yml\n")
    with pytest.raises(ValueError) as e:
        load("!import a.yml", base_dir=str(library))
    a, b = library / "a.yml", library / "b.yml"
    assert str(e.value) == f"!import cycle: {a} -> {b} -> {a}"


def test_parameters_from_the_command_line_are_coerced():
    doc = {"fast": {"param": {"key": "FAST", "type": "integer"}}, "name": {"param": "NAME"}}
    assert sub(doc, {"FAST": "14", "NAME": "14"}, "full") == {"fast": 14, "name": "14"}
    with pytest.raises(ValueError) as e:
        sub(doc, {"NAME": 1}, "full")
    assert str(e.value) == "parameter `FAST` is not set (pass `params={'FAST': …}` or add a `default`)"
    with pytest.raises(ValueError) as e:
        sub(doc, {"FAST": "fourteen"}, "full")
    assert str(e.value) == 'parameter `FAST` is declared `integer`, but "fourteen" is not a whole number'
    # partial: only what is supplied
    assert sub(doc, {"FAST": "3"}, "partial") == {"fast": 3, "name": {"param": "NAME"}}


def test_check_mode_holes_and_observations():
    doc = {
        "root": {"pick": {"symbol": {"param": {"key": "SYMBOL", "type": "symbol", "default": None}}}},
        "long": {"enter": {"undefined": None}},
        "weights": [1, {"undefined": None}],
        "size": {"param": {"key": "SIZE", "type": "numeric"}},
    }
    tree, seen = sub(doc, {}, "check")
    assert tree == {
        "root": {"pick": {"symbol": None}},
        "long": {"enter": {"__kavora_undefined_hole__": "long.enter"}},
        "weights": [1, {"__kavora_undefined_hole__": "weights.[1]"}],
        "size": {"__kavora_param_hole__": "SIZE"},
    }
    assert seen == [{"name": "SIZE", "origin": "param", "declared": "numeric", "used": [], "demanded": []}]
    with pytest.raises(ValueError, match="^`!undefined` is a check-time placeholder"):
        sub(doc, {}, "full")


@pytest.mark.parametrize(
    "type_, value, want",
    [
        ("integer", '"+7"', "7"),
        ("integer", '"1e3"', "1000"),
        ("integer", "-9223372036854775808.0", "-9223372036854775808"),
        ("numeric", '"5"', "5.0"),
        ("string", "2.0", '"2.0"'),
        ("frequency", '" 4h "', '" 4h "'),
    ],
)
def test_coerce(type_, value, want):
    assert hooks.coerce(type_, value) == want


def test_coerce_refusals_and_shown():
    with pytest.raises(ValueError) as e:
        hooks.coerce("integer", "9223372036854775808.0")
    assert str(e.value) == "is declared `integer`, but 9.223372036854776e18 is not a whole number"
    assert hooks.shown(json.dumps("é" * 41)) == '"' + "é" * 40 + '…"'
    assert hooks.shown("[1,2]") == "[1,2]"


def test_picked_symbols_and_default_roots():
    text = "root: !pick { symbol: BTC }\nentry: !gt { lhs: !close { source: !pick { symbol: !param S } }, rhs: 1 }\n"
    assert hooks.picked_symbols(text, params='{"S": "ETH"}') == ["ETH"]
    assert hooks.picked_symbols(text, imports=False, params='{"S": "ADA"}') == ["ADA"]
    single = json.loads(hooks.apply_default('{"keltner_breakout": {}}', "single"))
    assert single["keltner_breakout"]["root"]["pick"]["symbol"]["param"]["key"] == "SYMBOL"
    pairs = json.loads(hooks.apply_default('{"left": "A"}', "pairs"))
    assert pairs["left"] == "A" and pairs["right"]["pick"]["symbol"]["param"]["key"] == "RIGHT"
    assert hooks.apply_default("{}", "basket") == "{}"
    # a default root with nothing supplied reads the sole series
    tree = sub(json.loads(hooks.apply_default("{}", "single")), {}, "full")
    assert tree == {"root": {"pick": {"freq": None, "symbol": None}}}


def test_hostile_trees_are_refused():
    with pytest.raises(ValueError, match="nests deeper than 256 levels"):
        hooks.substitute("[" * 300 + "]" * 300, "{}", "full")
    with pytest.raises(ValueError, match="^tree: nesting deeper than 512 levels at line 1 column 513$"):
        hooks.substitute("[" * 5000 + "]" * 5000, "{}", "full")
    with pytest.raises(ValueError):
        hooks.substitute("{}", "{}", "sideways")


def test_read_root():
    tree, node = hooks.read_root('"BTCUSDT"')
    assert json.loads(tree) == {"pick": {"symbol": "BTCUSDT"}}
    assert node.startswith("Pick {")
    tree, _ = hooks.read_root('{"pick": {"symbol": "ETH", "freq": null}}')
    assert json.loads(tree) == {"pick": {"symbol": "ETH"}}
    with pytest.raises(ValueError) as e:
        hooks.read_root('{"close": null}')
    assert str(e.value) == (
        "`root:` must name a series, but this expression yields Real — a root is the bar every `source:`-omitted leaf reads"
    )


def test_a_number_placeholder_is_numeric_and_a_bad_type_is_named_under_params():
    doc = "root: X\nlong:\n  enter: !gt {{ lhs: !close, rhs: !param {{ key: P, type: {} }} }}\n"
    # `number`, the word a check reports for a number hole, declares `numeric`.
    assert ta.check_spec(doc.format("number")).param_types == {"P": "numeric"}
    assert ta.load_spec(doc.format("number"), params={"P": "2.5"}).kind == "single"
    # With `params=` naming the placeholder, the refusal is the type's, not "no placeholder".
    for params in ({"P": 1.0}, {}):
        with pytest.raises(ta.SpecError) as e:
            ta.load_spec(doc.format("Number"), params=params)
        assert "`param` `P` has an unknown `type: Number` \N{EM DASH} expected one of `string`, `numeric`" in str(e.value)
