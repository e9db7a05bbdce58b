import kavora


def test_version():
    assert kavora.__version__ == "0.95.0"
