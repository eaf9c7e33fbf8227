import pytest

from fuzzkit import FuzzSession


@pytest.fixture(scope="module")
def fuzz(request, tmp_path_factory):
    """A fuzz child for the harness file of the requesting test module."""
    session = FuzzSession(request.module.__file__, tmp_path_factory.mktemp("fuzz"))
    yield session
    session.close()
