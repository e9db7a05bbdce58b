"""load_spec, check_spec and the grammar functions: the kind a document is
read as, the order in which argument and document errors are reported,
!import confinement, meta and reads, the holes of the check pass and the
grammar's answers."""
import json
import os
import pickle

import pytest

import kavora as ta

hooks = pytest.importorskip("kavora._testing")

CROSS = """
root: X
long:
  enter: !crosses_above {lhs: !sma {period: 3}, rhs: !sma {period: 5}}
  exit: !crosses_below {lhs: !sma {period: 3}, rhs: !sma {period: 5}}
"""
SIGNAL = "enter: !gt {lhs: !close, rhs: 0}"
KIND_ERROR = "unknown strategy kind `{}` (expected auto/single/pairs/basket/multi/portfolio)"


def kind_read_as(text):
    """The kind a document was read as: the loaded spec's, or the one its reader's refusal names."""
    try:
        return ta.load_spec(text).kind
    except ta.SpecError as e:
        prefix = str(e).split(" strategy: ")[0]
        assert prefix.startswith("parsing "), str(e)
        return prefix[len("parsing "):]


@pytest.mark.parametrize(
    "text, kind",
    [
        ("left: A\nright: B\nchildren: []", "portfolio"),
        ("left: A\nselection: !top_bottom {longs: 1, shorts: 1}", "basket"),
        ("left: A\nright: B", "pairs"),
        ("left: A", "multi"),
        (CROSS, "single"),
        ("{}", "multi"),
        (f"long: {{{SIGNAL}}}", "multi"),
        ("ma_crossover: {fast: 3, slow: 5}", "single"),
        ("!ma_crossover {fast: 3, slow: 5}", "single"),
        ("42", "single"),
        ("[1, 2]", "single"),
    ],
)
def test_auto_kind_follows_the_top_level_keys(text, kind):
    assert kind_read_as(text) == kind


def test_a_bare_scalar_is_refused_by_the_single_reader():
    with pytest.raises(ta.SpecError, match=r"^parsing single strategy: "):
        ta.load_spec("42")


def test_a_rootless_document_takes_the_default_root_only_as_single():
    text = f"long: {{{SIGNAL}}}"
    assert ta.load_spec(text, kind="single", params={}).kind == "single"
    assert ta.load_spec(text).kind == "multi"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        # The text is read before the kind is judged.
        ({"text": "a: [", "kind": "nope"}, ta.SpecError, "loading strategy: "),
        # params are judged before the text.
        ({"text": "a: [", "params": [1]}, TypeError, "`params` must be a dict[str, Any] (or None)"),
        ({"text": "a: [", "params": {1: 2}}, TypeError, "`params` keys must be strings"),
        ({"text": CROSS, "kind": "Auto"}, ValueError, KIND_ERROR.format("Auto")),
        ({"text": CROSS, "kind": "single "}, ValueError, KIND_ERROR.format("single ")),
        ({"text": CROSS, "kind": None}, TypeError, ""),
        ({"text": CROSS, "imports": None}, TypeError, ""),
        ({"text": 3}, TypeError, ""),
    ],
)
@pytest.mark.parametrize("fn", [ta.load_spec, ta.check_spec])
def test_argument_and_document_errors_in_order(fn, kwargs, error, message):
    with pytest.raises(error) as e:
        fn(**kwargs)
    assert str(e.value).startswith(message)
    if error is ta.SpecError:
        assert isinstance(e.value, ValueError)


def test_missing_parameter_and_default_dirs():
    text = "root: X\nlong: {enter: !gt {lhs: !sma {period: !param FAST}, rhs: 0}}"
    with pytest.raises(ta.SpecError, match=r"^loading strategy: parameter `FAST` is not set"):
        ta.load_spec(text)
    assert ta.load_spec(text, params={"FAST": 4}, base_dir=None, import_root=None).kind == "single"


@pytest.fixture
def import_tree(tmp_path):
    """root/ holding a strategy fragment, a sibling outside the root, and a link leading out."""
    root = tmp_path / "root"
    root.mkdir()
    (root / "long.yml").write_text(SIGNAL + "\n")
    (tmp_path / "outside.yml").write_text(SIGNAL + "\n")
    os.symlink(tmp_path / "outside.yml", root / "link.yml")
    return root


def test_imports_resolve_inside_the_root(import_tree):
    spec = ta.load_spec("root: X\nlong: !import long.yml", base_dir=str(import_tree))
    assert spec.kind == "single"
    # A wider import root admits the sibling.
    wide = ta.load_spec("root: X\nlong: !import ../outside.yml", base_dir=str(import_tree),
                        import_root=str(import_tree.parent))
    assert wide.kind == "single"


@pytest.mark.parametrize("path", ["../outside.yml", "{outside}", "link.yml"])
def test_imports_leaving_the_root_are_refused(import_tree, path):
    path = path.format(outside=import_tree.parent / "outside.yml")
    with pytest.raises(ta.SpecError) as e:
        ta.load_spec(f"root: X\nlong: !import {path}", base_dir=str(import_tree))
    assert str(e.value).startswith("loading strategy: ")
    assert "is outside the import root" in str(e.value)


def test_imports_false_opens_no_file(import_tree):
    # The imported file would fail to parse if it were opened.
    (import_tree / "broken.yml").write_text("a: [\n")
    text = "root: X\nlong: {enter: !gt {lhs: !close, rhs: !import broken.yml}}"
    with pytest.raises(ta.SpecError, match="did not find expected"):
        ta.load_spec(text, base_dir=str(import_tree))
    for fn in (ta.load_spec, ta.check_spec):
        with pytest.raises(ta.SpecError) as e:
            fn(text, base_dir=str(import_tree), imports=False)
        assert str(e.value) == ("loading strategy: !import is disabled for this caller "
                                "(no `base_dir`/filesystem access was granted)")


def test_meta_and_reads():
    text = """
root: !pick {symbol: ROOTSYM}
long:
  enter: !gt {lhs: !close {source: !pick {symbol: BBB}}, rhs: !close {source: !pick {symbol: AAA}}}
  exit: !lt {lhs: !close {source: !pick {symbol: BBB}}, rhs: 0}
meta: {zeta: 1, alpha: {y: 2, b: [3]}}
"""
    spec = ta.load_spec(text)
    assert spec.reads == ["AAA", "BBB"]
    assert spec.reads is not spec.reads
    assert spec.meta == {"alpha": {"b": [3], "y": 2}, "zeta": 1}
    assert list(spec.meta) == ["alpha", "zeta"] and list(spec.meta["alpha"]) == ["b", "y"]
    spec.meta["zeta"] = 5
    assert spec.meta["zeta"] == 1
    bare = ta.load_spec(CROSS)
    assert (bare.meta, bare.reads, repr(bare)) == (None, [], "StrategySpec(kind='single')")


def test_strategy_spec_has_no_constructor_and_no_pickle():
    with pytest.raises(TypeError):
        ta.StrategySpec()
    with pytest.raises(TypeError):
        pickle.dumps(ta.load_spec(CROSS))
    with pytest.raises(AttributeError):
        ta.load_spec(CROSS).kind = "pairs"


PICK_DOC = """
root: !pick {symbol: !param SYMBOL, freq: !param FREQ}
long:
  enter: !gt {lhs: !sma {period: !param FAST}, rhs: !value 0}
"""


def holes(check):
    return [(h.name, h.origin, h.declared, h.demanded, h.used, h.required_type) for h in check.holes]


def test_check_reports_what_each_placeholder_must_be():
    c = ta.check_spec(PICK_DOC)
    assert c.param_types == {"FAST": "number", "FREQ": "frequency", "SYMBOL": "symbol"}
    assert (c.kind, c.built, c.reads) == ("single", False, [])
    assert repr(c) == 'SpecCheck(kind="single", holes=3, built=false)'
    assert repr(c.holes[0]) == 'SpecHole(name="FAST", origin="param", required_type=Some("number"))'
    assert c.holes is not c.holes and c.holes[0] is not c.holes[0]
    assert c.holes == c.holes and c.holes[0] != c.holes[1]
    # Binding a placeholder leaves it out; without root: the spliced default root is optional.
    assert ta.check_spec(PICK_DOC, params={"FAST": 3}).param_types == {"FREQ": "frequency", "SYMBOL": "symbol"}
    rootless = PICK_DOC.split("\n", 2)[2]
    assert ta.check_spec(rootless, kind="single").param_types == {"FAST": "number"}


@pytest.mark.parametrize(
    "body, expected, built",
    [
        ("!gt {lhs: !sma {period: 3}, rhs: 0}", [], True),
        ("!param SIG", [("SIG", "param", None, [], ["expression"], "expression")], False),
        ("!gt {lhs: !sma {period: {param: {key: P, type: integer}}}, rhs: 0}",
         [("P", "param", "integer", ["number"], ["number"], "integer")], True),
        ("!gt {lhs: !get {key: !param S}, rhs: !close {source: !pick {symbol: !param S}}}",
         [("S", "param", None, ["symbol"], ["string", "symbol"], "symbol")], False),
        ("!gt {lhs: !close, rhs: !undefined }",
         [("long.enter.gt.rhs", "undefined", None, [], ["expression"], "expression")], False),
    ],
)
def test_check_hole_table(body, expected, built):
    c = ta.check_spec(f"root: X\nlong:\n  enter: {body}\n")
    assert holes(c) == expected
    assert c.param_types == {h[0]: h[5] for h in expected if h[1] == "param"}
    assert c.built is built


def test_check_refusals():
    contradictory = "root: X\nlong: {enter: !gt {lhs: !sma {period: !param P}, rhs: !get {key: !param P}}}"
    with pytest.raises(ta.SpecError, match=r"^checking strategy: contradictory placeholder types: `P` is used as "
                                           r"number and as string"):
        ta.check_spec(contradictory)
    with pytest.raises(ta.SpecError, match=r"^checking strategy: .*unknown field `column`"):
        ta.check_spec("root: X\nlong: {enter: !gt {lhs: !get {column: a}, rhs: 0}}")
    with pytest.raises(TypeError):
        ta.SpecCheck()


def test_slot_demands():
    assert ta.slot_demand("!and", "lhs") == ta.slot_demand("and", "lhs") == ["bool"]
    assert ta.slot_demand("sma", "period") is None
    assert ta.slot_demand("unstable", "source") == []
    assert ta.slot_demand("no_such_tag", "lhs") is None
    assert ta.slot_demands("no_such_tag") == {} and ta.slot_demands("value") == {}
    assert ta.slot_demands("and") == {"lhs": ["bool"], "rhs": ["bool"]}
    with pytest.raises(TypeError):
        ta.slot_demand("and", 3)


def test_spec_tags_keep_catalogue_order_and_grammar_keys_are_sorted():
    grammar = ta.spec_grammar()
    assert grammar["schema_version"] == 7
    tags = ta.spec_tags()
    assert list(tags) == ["node", "selection", "universe", "weighting", "document"]
    assert [n for names in tags.values() for n in names] == [t["name"] for t in grammar["tags"]]
    assert all(list(t) == sorted(t) for t in grammar["tags"])
    tags["node"].clear()
    assert ta.spec_tags()["node"]


def test_example_documents_validate_against_the_document_schema():
    jsonschema = pytest.importorskip("jsonschema")
    schema = ta.spec_document_json_schema()
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    examples = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
    texts = [open(os.path.join(examples, "sma_cross.yaml")).read(), CROSS, PICK_DOC]
    for text in texts:
        validator.validate(json.loads(hooks.spec_tree(text)))
    assert not validator.is_valid({"root": "X", "no_such_key": 1})
    assert ta.spec_json_schema()["$schema"] == "https://json-schema.org/draft/2020-12/schema"


FAST_SLOW = """
root: X
long:
  enter: !crosses_above {lhs: !sma {period: !param FAST}, rhs: !sma {period: !param {key: SLOW, default: 20}}}
"""


@pytest.mark.parametrize("text, params, message", [
    (FAST_SLOW, {"FASt": 5},
     "`params` key `FASt` is no placeholder of the document (its placeholders: `FAST`, `SLOW`); did you mean `FAST`?"),
    (FAST_SLOW, {"FAST": 5, "slow": 9},
     "`params` key `slow` is no placeholder of the document (its placeholders: `FAST`, `SLOW`); did you mean `SLOW`?"),
    (FAST_SLOW, {"FAST": 5, "LENGTH": 9},
     "`params` key `LENGTH` is no placeholder of the document (its placeholders: `FAST`, `SLOW`)"),
    (CROSS, {"FAST": 5}, "`params` key `FAST` is no placeholder of the document (it has none)"),
])
def test_a_params_key_that_names_no_placeholder_is_refused(text, params, message):
    for call in (ta.load_spec, ta.check_spec):
        with pytest.raises(ValueError) as e:
            call(text, params=params)
        assert type(e.value) is ValueError and str(e.value) == message, call


def test_params_keys_that_are_placeholders_load():
    # A placeholder with a default, one inside meta, and the default root's
    # symbol placeholder are all placeholders of the document.
    text = FAST_SLOW + "meta: {note: !param {key: NOTE, default: x}}\n"
    assert ta.load_spec(text, params={"FAST": 3, "SLOW": 9, "NOTE": "y"}).meta == {"note": "y"}
    assert ta.check_spec(text, params={"SLOW": 9}).param_types == {"FAST": "number"}
    rootless = "long: {" + SIGNAL + "}"
    assert ta.load_spec(rootless, kind="single", params={"SYMBOL": "X"}).kind == "single"


@pytest.mark.parametrize("text, message", [
    (FAST_SLOW, "loading strategy: parameter `FAST` is not set (pass `params={'FAST': …}` or add a `default`)"),
    ("root: X\nlong: {enter: !gt {lhs: !close, rhs: !undefined }}",
     "loading strategy: `!undefined` is a check-time placeholder \u2014 `check_spec` accepts it so the rest of the "
     "document can be validated, but a value has to be supplied before the spec can run"),
])
def test_load_texts_name_the_python_arguments(text, message):
    with pytest.raises(ta.SpecError) as e:
        ta.load_spec(text)
    assert str(e.value) == message


def test_a_tag_before_a_closing_bracket_reads_in_documents_imports_and_overlays(tmp_path):
    (tmp_path / "long.yml").write_text("{enter: !any [!never], exit: !not {crosses_above: {lhs: !close, rhs: !high}}}")
    spec = ta.load_spec("root: X\nlong: !import long.yml", base_dir=str(tmp_path))
    assert spec.kind == "single"
    assert ta.check_spec("{ root: X, long: {enter: !all [!never, !is_weekday]}}").built
    schema, _ = ta.compute_overlays([], "{x: !close, y: !gt {lhs: !close, rhs: !open}}")
    assert schema.keys() == ["x", "y"]
