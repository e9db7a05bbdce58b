"""The grammar document and the two JSON Schemas, checked with a real draft
2020-12 validator: the schemas are valid schemas, they accept and refuse what
the language does, and every tag in every spelling, generated from the
catalogue with well-typed children, validates."""
import json

import pytest

jsonschema = pytest.importorskip("jsonschema")

import kavora._testing as T


@pytest.fixture(scope="module")
def grammar():
    return json.loads(T.grammar_document())


@pytest.fixture(scope="module")
def node_validator():
    schema = json.loads(T.expression_schema())
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


@pytest.fixture(scope="module")
def doc_validator():
    schema = json.loads(T.document_schema())
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def test_both_schemas_are_valid_draft_2020_12(node_validator, doc_validator):
    for v in (node_validator, doc_validator):
        assert v.schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
    assert node_validator.schema["$id"] == "https://kavora.invalid/spec/0.95.0/node.schema.json"
    assert doc_validator.schema["$id"] == "https://kavora.invalid/spec/0.95.0/document.schema.json"
    assert list(node_validator.schema) == sorted(node_validator.schema)
    assert len(node_validator.schema["$defs"]["node"]["oneOf"]) == 170
    assert len(doc_validator.schema["$defs"]) == 15


EXPRESSIONS = [
    (70, True), (True, True), ([0.6, 0.4], True), (["a"], False), ({}, False), (None, False),
    ("close", True), ("ema", False), ("BTCUSDT", False),
    ({"ema": {"period": 10}}, True), ({"ema": {}}, False), ({"ema": {"period": 10, "window": 3}}, False),
    ({"ema": {"period": 0}}, False), ({"ema": {"period": {"param": "P"}}}, True),
    ({"ema": {"period": 10}, "sma": {"period": 5}}, False),
    ("entry", True), ({"entry": None}, True), ({"entry": {}}, True), ({"entry": {"x": 1}}, False),
    ({"close": None}, True), ({"close": {}}, True), ({"close": {"source": {"pick": {"symbol": "BTC"}}}}, True),
    ({"close": {"x": 1}}, False),
    ({"param": [1, {"a": 2}]}, True), ("param", True), ("import", True), ("slot", True), ("undefined", True),
    ("equal_weight", True), ({"fixed": [1, 2]}, False),
    ({"unstable": "close"}, True), ({"unstable": {"source": "close"}}, True),
    ({"changed": "close"}, True), ({"changed": {"source": "close"}}, True),
    ({"match": {"on": "close", "default": 0, "cases": [{"when": 1, "value": 2}]}}, True),
    ({"match": {"on": "close", "default": 0, "cases": [{"when": 1}]}}, False),
    ({"match": {"on": "close", "default": 0, "cases": [{"when": None, "value": 2}]}}, False),
    ({"match": {"on": "close", "default": 0, "cases": [{"when": 1, "value": 2, "x": 0}]}}, False),
    ({"match": {"on": "close", "default": 0, "cases": [{"when": {"param": "W"}, "value": 2}, {"slot": "C"}]}}, True),
    ({"value": [1.0, {"param": "W"}]}, True), ({"value": {"param": "V"}}, True),
    ({"every": 0}, False), ({"every": 3}, True), ({"all": ["never", {"not": "never"}]}, True),
]


@pytest.mark.parametrize("instance,valid", EXPRESSIONS)
def test_expression_schema_accepts_and_refuses(node_validator, instance, valid):
    assert node_validator.is_valid(instance) is valid


def test_map_body_carries_prose_defaults_and_an_empty_required(node_validator):
    defs = node_validator.schema["$defs"]
    ema = next(a for a in defs["node"]["oneOf"] if a.get("required") == ["ema"])
    body = ema["properties"]["ema"]
    assert body["required"] == ["period"]
    assert body["properties"]["source"] == {
        "$ref": "#/$defs/node",
        "description": "Series to read; defaults to the bar's `!close` when omitted.",
        "default": "close",
    }
    assert body["properties"]["period"]["anyOf"][1] == {"$ref": "#/$defs/placeholder"}
    # a map form without required keys: the bare word, or the tag over null or its body
    bb_alt = next(a for a in defs["node"]["oneOf"] if a.get("oneOf", [{}])[0].get("const") == "bb_upper")
    bb = bb_alt["oneOf"][1]["properties"]["bb_upper"]["oneOf"][1]
    assert bb["required"] == []
    assert bb["properties"]["k"]["default"] == 2.0 and isinstance(bb["properties"]["k"]["default"], float)
    assert bb["properties"]["period"]["default"] == 20 and isinstance(bb["properties"]["period"]["default"], int)


DOCUMENTS = [
    ({}, True),
    ({"root": "BTCUSDT", "long": {"enter": "close"}}, True),
    ({"long": {"exit": "never"}}, False),
    ({"long": {"enter": "never", "trail": "never"}}, False),
    ({"root": ["BTCUSDT"]}, False), ({"root": 5}, True),
    ({"root": "BTCUSDT", "universe": {"all_of": ["BTCUSDT"]}}, False),
    ({"selection": "everything", "score": "close", "sizing": 1}, True),
    ({"score": "close", "sizing": 1}, False), ({"selection": "everything", "sizing": 1}, False),
    ({"selection": "everything", "score": "close"}, False),
    ({"selection": "everything", "score": "close", "sizing": 1, "balance_sides": "yes"}, False),
    ({"selection": "everything", "score": "close", "sizing": 1, "long": {"stop_loss": "close"}}, True),
    ({"selection": {"top_bottom": {"longs": 2, "shorts": 2}}, "score": "close", "sizing": 1, "long": {"enter": "never"}}, False),
    ({"universe": {"all_of": ["BTCUSDT", "ETHUSDT"]}}, True), ({"universe": {"any_of": []}}, True),
    ({"universe": {"all_of": ["A"], "any_of": ["B"]}}, False), ({"universe": {"all_of": "BTCUSDT"}}, False),
    ({"children": []}, False), ({"children": [{"name": "a"}]}, False),
    # an embedded strategy is any document the loader reads, an empty one too
    ({"children": [{"strategy": {}}]}, True), ({"children": [{"strategy": None}, ["a", None, {"root": "X"}]]}, True),
    ({"children": [{"strategy": []}]}, False), ({"children": [["a", "g"]]}, False),
    ({"children": [{"strategy": {"root": "BTCUSDT", "anything": [1]}}]}, True),
    ({"meta": None}, True), ({"children": [{"strategy": {"a": 1}}], "rebalance_policy": None, "meta": [1]}, True),
    # load-time placeholders wherever the loader substitutes one
    ({"universe": {"all_of": ["BTCUSDT", {"param": "SECOND"}]}}, True),
    ({"universe": {"param": "U"}}, True),
    ({"selection": "everything", "score": "close", "sizing": 1, "balance_sides": {"param": "B"}}, True),
    ({"long": {"param": "LONG_SIDE"}, "short": {"enter": {"slot": "E"}}}, True),
    ({"selection": {"param": "SEL"}, "score": "close", "sizing": 1}, True),
    ({"children": [{"param": "CHILD"}, {"strategy": {"root": "X"}, "name": {"slot": "CHILD_NAME"}}]}, True),
]


@pytest.mark.parametrize("instance,valid", DOCUMENTS)
def test_document_schema_accepts_and_refuses(doc_validator, instance, valid):
    assert doc_validator.is_valid(instance) is valid


def test_root_keys_default_to_the_pick_of_their_placeholders(doc_validator):
    defs = doc_validator.schema["$defs"]
    for shape, key, name in (("single", "root", "SYMBOL"), ("pairs", "left", "LEFT"), ("pairs", "right", "RIGHT")):
        prop = defs[shape]["properties"][key]
        assert prop["default"] == {"pick": {
            "symbol": {"param": {"key": name, "default": None, "type": "symbol"}},
            "freq": {"param": {"key": "FREQ", "default": None, "type": "frequency"}}}}
        assert f"!param {name}, freq: !param FREQ" in prop["$comment"]
    for name in ("single", "pairs", "multi", "basket_side"):
        assert defs[name]["required"] == []


# One child per output label, each a tag whose output is that label.
CHILD_OF = {"scalar": "close", "bool": "never", "candle": {"current": None}, "atom": {"pick": {}},
            "str": {"value": "bull"}, "time": {"time": None}}
SCALARS = {"positive_uint": 3, "number": 1.5, "str": "x", "symbol": "BTCUSDT", "frequency": "1h",
           "strategy": {"root": "BTCUSDT", "long": {"enter": "never"}}, "literal": 2.5}


def child_for(labels):
    return CHILD_OF[labels[0]] if labels else "close"


def field_value(field):
    if field["type"] == "node":
        return child_for(field.get("node_output", []))
    if field["type"] == "match_cases":
        return [{"when": 1, "value": child_for(field.get("node_output", []))}]
    return SCALARS[field["type"]]


def generated_expressions(grammar):
    for tag in grammar["tags"]:
        if tag["group"] != "node":
            continue
        for form in tag["forms"]:
            name = tag["name"]
            if form["shape"] == "unit":
                yield name, name
            elif form["shape"] == "map":
                yield name, {name: {f["name"]: field_value(f) for f in form["fields"]}}
            elif form["shape"] == "seq":
                yield name, {name: [child_for(form.get("payload_output", [])) for _ in range(2)]}
            elif form["payload"] == "node":
                yield name, {name: child_for(form.get("payload_output", []))}
            else:
                yield name, {name: SCALARS[form["payload"]]}


def test_every_tag_in_every_spelling_validates(grammar, node_validator):
    seen = set()
    for name, expr in generated_expressions(grammar):
        errors = list(node_validator.iter_errors(expr))
        assert not errors, (name, expr, errors[0].message)
        seen.add(name)
    assert len(seen) == 157


def test_generated_expressions_read_back(grammar):
    variant = {row["name"]: row["variant"] for row in json.loads(T.tag_table())}
    read = {}
    for name, expr in generated_expressions(grammar):
        debug = T.read_node(json.dumps(expr))
        assert debug.split(" ")[0].split("(")[0] == variant[name], (name, debug)
        read.setdefault(name, []).append(debug)
    # both spellings of a tag read the same expression
    two = {name: texts for name, texts in read.items() if len(texts) == 2}
    assert sorted(two) == ["became_false", "became_true", "changed", "unstable"]
    for name, (canonical, second) in two.items():
        assert canonical == second, name


def test_grammar_document_shape(grammar):
    tags = grammar["tags"]
    assert grammar["schema_version"] == 7 and len(tags) == 169
    assert [t["name"] for t in tags[157:]] == ["everything", "top_bottom", "threshold", "quantile", "all_of",
                                                "any_of", "fixed", "equal_weight", "import", "param", "slot",
                                                "undefined"]
    by = {t["name"]: t for t in tags}
    assert by["everything"]["forms"] == [{"fields": [], "payload": None, "shape": "unit"}]
    slot = by["slot"]["forms"]
    assert slot[0] == {"fields": [], "payload": "str", "scope": "template", "shape": "newtype"}
    assert slot[1]["payload"] is None and slot[1]["scope"] == "template" and len(slot[1]["fields"]) == 3
    of = by["top_bottom"]["forms"][0]["fields"][2]
    assert of["default"] == {"expr": "!everything"} and of["type"] == "selection" and "node_output" not in of
    assert [t["name"] for t in tags if t["host_affecting"]] == ["import"]
    assert all(t["category"] for t in tags)
    assert by["unstable"]["forms"][0]["fields"][0]["node_output"] == []
    assert "node_output" not in by["ema"]["forms"][0]["fields"][0]
    assert by["rsi"]["forms"][0]["fields"][0]["default"] == {"literal": 14}
    text = T.grammar_document()
    assert text == json.dumps(grammar, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


def test_slot_demand_hooks():
    assert T.slot_demands("!sma") == T.slot_demands("sma") == [("source", ["scalar"])]
    assert T.slot_demands("!!sma") == [] and T.slot_demands("nope") == []
    assert T.slot_demand("sma", "period") is None
    assert T.slot_demand("unstable", "source") == []
    assert T.slot_demands("keltner_upper") == [("source", ["scalar"]), ("candle_source", ["candle"])]
    assert T.slot_demands("match") == [("on", ["scalar", "str"]), ("default", ["scalar"]), ("case value", ["scalar"])]
    assert T.slot_demands("all") == [("item", ["bool"])]


def repository_documents():
    """Every text in the tests, examples and benchmarks that loads and checks
    as a strategy document, with the example YAML files."""
    import ast
    import glob
    import os

    import kavora as ta

    root = os.path.join(os.path.dirname(__file__), "..", "..")
    texts = set()
    for pattern in ("tests/python/*.py", "examples/*.py", "bench/*.py", "README.md"):
        for path in glob.glob(os.path.join(root, pattern)):
            source = open(path, encoding="utf-8").read()
            if path.endswith(".md"):
                texts.update(block.split("\n", 1)[1] for block in source.split("```yaml")[1:])
                continue
            for node in ast.walk(ast.parse(source)):
                if isinstance(node, ast.Constant) and isinstance(node.value, str) and len(node.value) < 20000:
                    texts.add(node.value.split("```")[0])
    for path in glob.glob(os.path.join(root, "examples", "**", "*.yaml"), recursive=True):
        texts.add(open(path, encoding="utf-8").read())
    found = []
    for text in sorted(texts):
        try:
            ta.load_spec(text)
            ta.check_spec(text)
        except Exception:
            continue
        found.append(text)
    return found


# Documents the loader reads that the schema must admit.
LOADABLE = [
    "!ma_crossover {root: X, fast: 3, slow: 5}",
    "ma_crossover: {fast: 3, slow: 5, root: !pick {symbol: X, freq: 1h}, meta: null}",
    "!buy_and_hold {}",
    "!rsi_reversal {period: 14, oversold: 30, exit: !param {key: E, default: 50}}",
    "children: [{strategy: {root: X}}]\nweights: !fixed [1]",
    "children: [{strategy: {root: X}, name: null}]\nweights: {fixed: 1}\nrebalance_on: null",
    "", "null", "{}",
    "universe: null",
    "root: !pick { symbol: null }",
    "root: !pick { symbol: X, freq: null }\nlong: {enter: !never, exit: null, stop_loss: null}\nsizing: null",
    "root: X\nlong: {enter: !eq {lhs: !get {key: regime}, rhs: bull}}",
    "root: X\nlong: {enter: daily, exit: !weekly}\nrebalance_on: {monthly: null}",
    "root: X\nlong: {enter: !and {lhs: !gt {lhs: !close, rhs: 1, epsilon: null}, rhs: quarterly}}",
    "selection: !everything\nuniverse: {all_of: [A]}\nscore: bull\nsizing: 1\nlong: null",
    "universe: {all_of: [A]}\nlong: {enter: bull}",
    "left: A\nright: B\nenter: !never\nexit: null\nlong_spread: null",
    "root: X\nlong: {enter: !any [!never]}",
    "root: X\nlong: {enter: !all [!never, daily], exit: !not weekly}",
    # records written by position
    "universe: {all_of: [A]}\nlong: [bull, null]\nshort: [!never]",
    "selection: !everything\nuniverse: {all_of: [A]}\nscore: !close\nsizing: 1\nlong: []\nshort: [1, 2]",
    "left: A\nright: B\nlong_spread: [!never, null, null, null]",
    "children: [[a, g, {root: X}], [null, null, !buy_and_hold {root: Y}, 5], {strategy: null}]",
]

# Documents the loader refuses that the schema keeps refusing.
REFUSED = [
    "root: X\nlong: {enter: hello}",
    "root: X\nsizing: daily",
    "root: X\nlong: {enter: ema}",
    "root: X\nlong: {enter: !and {lhs: bull, rhs: !never}}",
    "root: X\nlong: {enter: !never { x: 1 }}",
    "root: null",
    "left: null\nright: B",
    "selection: !everything\nscore: !close\nsizing: 1\nbalance_sides: null",
    "selection: null\nscore: !close\nsizing: 1",
    "!buy_and_hold",
    "buy_and_hold",
    "!ma_crossover {fast: 3}",
    "!ma_crossover {fast: 3, slow: 5, period: 2}",
    "root: X\nlong: {enter: ''}",
    "selection: !everything\nuniverse: {all_of: [A]}\nscore: !close\nsizing: 1\nlong: [1, 2, 3]",
    "universe: {all_of: [A]}\nlong: []",
    "root: X\nlong: [!never]",
    "children: [[a, g]]",
]


def test_documents_that_load_validate_and_refusals_stay(doc_validator):
    import kavora as ta

    documents = repository_documents()
    assert len(documents) > 50
    for text in documents + LOADABLE:
        ta.load_spec(text)
        errors = list(doc_validator.iter_errors(json.loads(T.spec_tree(text))))
        assert not errors, (text, errors[0].message)
    for text in REFUSED:
        with pytest.raises(ta.SpecError):
            ta.load_spec(text)
        assert not doc_validator.is_valid(json.loads(T.spec_tree(text))), text
