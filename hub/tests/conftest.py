"""Fixtures of the hub's black-box tests: the real hovo_agent and the cloud-client emulator,
inside the namespace that testing/nsrun made (fixed socket path and port as they stand)."""
from hub_fixtures import bound, clients, cloud, online, start_hub  # noqa: F401
from own_namespace import own_namespace  # noqa: F401  (refused outside testing/nsrun)

# The hub's last line about a client that went away: it closed the connection, or its socket failed.
CLIENT_GONE = r"client fd \d+ \([^)]*\)(?: closed the connection|: [^\n]*, dropped)\n"
