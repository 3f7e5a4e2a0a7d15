"""The README's list of what the system does not do names limits and settings of the code; each one
that a constant or a line of the code holds is checked here against that code, so the list cannot
drift from what the programs do."""
import os
import re

import pytest

import readme_blocks

SECTION = "## What the system does not do"

# (what the README says, the file that holds it, a pattern of that file that must match)
CLAIMS = [
    ("client packets of at most 1024 bytes", "hub/src/agent.h", r"#define LOCAL_PACKET_MAX 1024\b"),
    ("keys of at most 31 characters", "hub/src/key_map.h", r"#define KEY_MAX_LEN 32\b.*terminator included"),
    ("32 clients per key", "hub/src/key_map.h", r"#define KEY_MAX_FDS 32\b"),
    ("cloud objects of at most 64 KiB", "hub/src/cloud_stream.h", r"#define CLOUD_OBJECT_MAX \(64 \* 1024\)"),
    ("256 KiB queued towards the cloud", "hub/src/send_queue.h", r"#define SEND_QUEUE_MAX \(256 \* 1024\)"),
    ("own queue of at most 1 MiB", "hub/src/client_out.h", r"#define CLIENT_QUEUE_MAX \(1024 \* 1024\)"),
    ("refuses pushes of more than 256 frames", "automation/src/evaluator/pool.h", r"MAX_FRAMES = 256;"),
    ("local-result queries of more than 256 frames", "automation/src/evaluator/pool.h", r"MAX_QUERY_FRAMES = 256;"),
    ("keeps at most 1000 device channels", "automation/src/broker/pubsub_broker.h", r"MAX_CHANNELS = 1000;"),
    ("requests over 256 KiB", "automation/src/cli/request_handler.h", r"REQUEST_MAX = 256 \* 1024;"),
    ("refuses bodies of more than 4 MiB", "interconnect/modules/ipc/trans_message.h", r"kMaxBody = 4u << 20;"),
    ("keeps at most 32 partial blocks", "interconnect_client/src/package_slice.h", r"kMaxPartialBlocksPerPeer = 32;"),
    ("kills the runtime by name with `pkill -9 -x ruxruntime`", "central/src/brivel/command_runner.cpp",
     r'RunCommand\(\{"pkill", "-9", "-x", RUNTIME_PROCESS\}\)'),
]


def code(path):
    with open(os.path.join(readme_blocks.CHECKOUT, path)) as f:
        return f.read()


@pytest.mark.parametrize("said, path, pattern", CLAIMS, ids=[c[0] for c in CLAIMS])
def test_each_limit_the_list_names_is_the_codes(said, path, pattern):
    text = " ".join(readme_blocks.text(SECTION).split())
    assert said in text, f"the README's list no longer says {said!r}: update this table with it"
    assert re.search(pattern, code(path)), f"{path} no longer holds {pattern!r}, which the README states as {said!r}"
