"""Fixtures of the hub's black-box tests: the real hovo_agent and the cloud-client emulator,
inside the namespace that testing/nsrun made (fixed socket path and port as they stand)."""
from hub_fixtures import bound, clients, cloud, online, start_hub  # noqa: F401

# The hub's last line about a client that went away: a hang-up event, or end of stream on read.
CLIENT_GONE = r"\d+ (?:epoll|client socket \d+)\n"
