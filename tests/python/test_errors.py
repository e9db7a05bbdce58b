"""How engine outcomes reach Python: the module's error classes, caught and
escaped stops."""
import pytest

import kavora as ta
import kavora._testing as hooks


@pytest.mark.parametrize(
    "kind, cls", [("spec", ta.SpecError), ("wallet", ta.WalletError), ("fetch", ta.FetchError)]
)
def test_error_values_raise_their_class_with_the_message_unchanged(kind, cls):
    message = "strategy > entry > !get `funding`: unknown column"
    with pytest.raises(cls) as e:
        hooks.raise_error(kind, message)
    assert e.value.args == (message,)
    assert str(e.value) == message
    assert isinstance(e.value, ta.KavoraError) and isinstance(e.value, ValueError)


def test_value_error_handler_catches_every_module_error():
    for kind in ("spec", "wallet", "fetch"):
        try:
            hooks.raise_error(kind, "x")
        except ValueError:
            pass


@pytest.mark.parametrize(
    "payload, text",
    [("stop", "window period must be greater than 0"), ("fixed", "Book lock poisoned"), ("int", "unknown error")],
)
def test_panic_message(payload, text):
    assert hooks.panic_message(payload) == text


def test_caught_stop_is_a_value_error_with_its_message():
    with pytest.raises(ValueError) as e:
        hooks.raise_stop("column a was already registered", caught=True)
    assert type(e.value) is ValueError
    assert str(e.value) == "column a was already registered"


def test_escaped_stop_is_a_panic_exception_not_an_exception():
    caught_by_exception = False
    try:
        try:
            hooks.raise_stop("invariant broken")
        except Exception:
            caught_by_exception = True
    except BaseException as e:
        assert type(e) is hooks.PanicException
        assert type(e).__bases__ == (BaseException,)
        assert str(e) == "invariant broken"
    assert not caught_by_exception


def test_engine_refusal_through_a_method_is_a_value_error():
    b = ta.SchemaBuilder()
    b.add_real("a")
    with pytest.raises(ValueError) as e:
        b.add_bool("a")
    assert type(e.value) is ValueError
    assert 'column "a" was already registered as Real; cannot re-register as Bool' in str(e.value)
    # the refusal left the builder as it was, and usable
    assert len(b) == 1
    assert b.add_bool("flag") == 1
