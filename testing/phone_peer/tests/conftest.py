"""Shared by the tests of this folder: they run in a namespace of their own (testing/nsrun)."""
from own_namespace import own_namespace  # noqa: F401  (refused outside testing/nsrun)
