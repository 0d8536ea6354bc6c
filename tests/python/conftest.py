import pytest

import _lumora


@pytest.fixture
def lumora():
    return _lumora
