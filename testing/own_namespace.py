"""The guard that every black-box test folder's conftest imports: started by hand outside a
namespace of its own (testing/nsrun, as ctest runs it), a test file ends at once with the one line
the helpers that mount give, also one that mounts nothing, since every such test uses the fixed
paths (/tmp, /data) and ports (1883, 54322) of the machine it would otherwise run on."""
import pytest

from private_mounts import in_own_namespace, require_own_namespace

WHAT = "a test of fixed paths and ports"
# Worked out when the conftest is loaded, before any test adds an interface of its own.
OWN = in_own_namespace()


@pytest.fixture(scope="session", autouse=True)
def own_namespace():
    """Before anything else of the run."""
    if not OWN:
        require_own_namespace(WHAT)


@pytest.fixture(autouse=True)
def own_namespace_each_test():
    """Before each test, after the fixtures of wider scope: for a folder whose module fixtures
    mount first and refuse with their own line."""
    if not OWN:
        require_own_namespace(WHAT)
