"""Every benchmark command the README shows, run as written in a quick mode, exits 0 and prints its
figures.

The commands are the lines of the "## Benchmarks" section (each with the comment lines under it)
and the benchmark commands quoted inline in other sections. The README's "build" folder becomes
the build under test (the parent of BIN_DIR: readme_blocks.under_test). Quick mode is per command
in QUICK: a smaller count, an option the driver offers for a short run, or for Google Benchmark
programs a short minimum time; a command without an entry fails, so a new README line comes with
its quick mode. The benchmarks named in a Google Benchmark command's comment must exist in the
program and print a result. Nothing here compares a figure: only that the road works and the figures come out.
"""
import glob
import os
import re
import shlex
import subprocess

import pytest

import readme_blocks
from time_scale import TIME_SCALE

CHECKOUT = readme_blocks.CHECKOUT
BIN_DIR = readme_blocks.BIN_DIR
BUILD_DIR = readme_blocks.BUILD_DIR
# The sanitizer build leaves the benchmarks out (BUILD_BENCHMARKS=OFF).
BENCHMARKS_BUILT = bool(glob.glob(os.path.join(BIN_DIR, "*_bench")))
NUMBER = r"-?\d+(?:\.\d+)?"
# A result row of Google Benchmark's console output: time, CPU time, iterations.
RESULT_ROW = rf"(?:/\S*)?\s+{NUMBER} (?:ns|us|ms|s)\s+{NUMBER} (?:ns|us|ms|s)\s+\d+"


class Quick:
    """How one README command runs quickly, and what it must print.

    args: README arguments replaced (a count, or a placeholder such as "[calls]"); append: added
    arguments; env: added environment; bm_filter: a --benchmark_filter for a Google Benchmark program
    whose full set takes long; usage_only: run with -h only, every option of the README command
    and its comment listed; needs: programs of BIN_DIR the command runs (skipped where they are not built);
    figures: patterns that must appear in its output, and when: more of them for a command that
    carries the given option."""

    def __init__(self, figures=(), args=None, append=(), env=None, bm_filter=None, usage_only=False,
                 needs=(), when=None):
        self.figures = list(figures)
        self.args = args or {}
        self.append = list(append)
        self.env = env or {}
        self.bm_filter = bm_filter
        self.usage_only = usage_only
        self.needs = list(needs)
        self.when = when or {}


QUICK = {
    # Google Benchmark programs not listed here run whole with a short minimum time.
    # The filter is a POSIX extended regular expression: no \w.
    "tirrow_store_bench": Quick(bm_filter=r"^BM_(StoreSet|BaselineSyncRewrite|BaselineLateness|[A-Za-z0-9]+/1/)"),
    "bench_hub.sh": Quick(append=["--rounds", "50", "--messages", "200"], needs=["hub_bench", "hovo_agent"],
                          figures=[rf"round trip via hub and cloud link: mean\s+{NUMBER} us",
                                   rf"ratio hub/relay:\s+mean {NUMBER}", r"via hub \(no window\):.* lost \d+ of 200"]),
    "ostrel_coor_flash_bench": Quick(figures=[rf"jn516x .*ratio {NUMBER}", rf"jn518x .*ratio {NUMBER}"]),
    "ostrel_plug_latency": Quick(env={"BENCH_QUICK": "1"}, needs=["ostrel", "floor_relay"],
                                 figures=[rf"write -> frame\s+median\s+{NUMBER} ms \[{NUMBER}-{NUMBER}\].*"
                                          rf"floor median\s+{NUMBER} ms \[{NUMBER}-{NUMBER}\]",
                                          rf"report -> north\s+median\s+{NUMBER} ms.*floor median\s+{NUMBER} ms"]),
    "line_load.py": Quick(args={"2000": "200", "5": "1"}, needs=["ostrel"],
                          figures=[rf"frame, behind the flood\s+{NUMBER} s", rf"emulator killed\s+{NUMBER} CPU s",
                                   rf"first frame on the new line\s+{NUMBER} s"]),
    "road_latency.py": Quick(env={"BENCH_QUICK": "1"}, needs=["hovo_agent", "ostrel", "tirrow", "floor_relay"],
                             figures=[rf"hub \(baseline\)\s+wake-ups\s+{NUMBER}/s",
                                      rf"cloud -> frame\s+p50\s+{NUMBER} ms \[{NUMBER}-{NUMBER}\].*floor p50\s+{NUMBER} ms.*"
                                      rf"x floor: p50 {NUMBER} \[{NUMBER}-{NUMBER}\] run by run, p99 {NUMBER} pooled",
                                      rf"zigbee/recv -> frame\s+p50\s+{NUMBER} ms.*floor p50\s+{NUMBER} ms",
                                      rf"cloud -> answer\s+p50\s+{NUMBER} ms"]),
    "tirrow_ota_bench": Quick(args={"64": "1"},
                              figures=[rf"download task {NUMBER} MB/s, curl command line {NUMBER} MB/s",
                                       rf"openssl dgst -verify {NUMBER} s"]),
    "idle_cost.py": Quick(args={"10": "1"}, needs=["hovo_agent", "tirrow"],
                          figures=[r"tirrow\s+wake-ups\s+\d+ in", r"hub \(baseline\)\s+wake-ups\s+\d+ in"]),
    "pemmis_hub_bench": Quick(args={"2000": "50"}, needs=["hovo_agent", "pemmis"],
                              figures=[rf"baseline: echo client at 2\s+{NUMBER}",
                                       rf"pemmis get_properties .*\s{NUMBER}\s+\d+$",
                                       rf"pemmis set_properties .*\s{NUMBER}\s+\d+$"]),
    "automation_dispatch_bench": Quick(append=["--requests", "50"], needs=["hovo_agent"],
                                       figures=[r"bare echo client of the hub\s+\d+ req/s",
                                                r"engine method dispatch\s+\d+ req/s"]),
    "automation_rules_bench": Quick(figures=[rf"1000 active crontab triggers in {NUMBER} ms .*ratio {NUMBER}",
                                             r"comparison evaluations: \d+ per second"]),
    "automation_pool_bench": Quick(append=["--reports", "100", "--rules", "20"],
                                   figures=[r"through trigger, condition .*: \d+ per second",
                                            rf"pool start-up with 20 stored rules: {NUMBER} ms"],
                                   when={"--engine": [rf"engine start to the hub hello with 20 stored rules: "
                                                      rf"{NUMBER} ms"]}),
    "ruxruntime_rpcip_bench": Quick(args={"[calls]": "50"},
                                    figures=[r"udp echo, 1 datagram\s+50 calls\s+\d+ calls/s",
                                             r"libcoap alone, 100 B\s+50 calls\s+\d+ calls/s",
                                             r"rpc call, 3 blocks \(3000 B\)\s+50 calls\s+\d+ calls/s",
                                             rf"rpc call, 1 block \(100 B\) / libcoap alone, 100 B: p50 {NUMBER}x "
                                             rf"\[{NUMBER}-{NUMBER}\]"]),
    "runtime_daemon.py": Quick(append=["--requests", "50", "--rounds", "1", "--idle", "1", "--connections", "0,20"],
                               needs=["ruxruntime", "ruxruntime_pipe_floor", "ruxruntime_pipe_client"],
                               figures=[rf"floor \(C pipe server\)\s+start {NUMBER} \[{NUMBER}-{NUMBER}\] ms\s+"
                                        rf"request p50 {NUMBER} \[{NUMBER}-{NUMBER}\] us",
                                        rf"device commands \(critical path\)\s+{NUMBER} \[{NUMBER}-{NUMBER}\] ms",
                                        rf"ruxruntime\s+start {NUMBER} \[{NUMBER}-{NUMBER}\] ms \(.*x\)\s+"
                                        rf"request p50 {NUMBER} \[{NUMBER}-{NUMBER}\] us \({NUMBER} \[{NUMBER}-{NUMBER}\]x\)",
                                        rf"start less the device commands' critical path {NUMBER}",
                                        rf"per request {NUMBER} log records, {NUMBER} bytes; idle {NUMBER} wake-ups/s",
                                        rf"with 20 idle connections: request p50 {NUMBER} \[{NUMBER}-{NUMBER}\] us "
                                        rf"\({NUMBER} \[{NUMBER}-{NUMBER}\]x; {NUMBER} \[{NUMBER}-{NUMBER}\]x the ratio with 0\)"]),
    "ruxclient_client_bench": Quick(append=["--rounds", "4", "--calls", "100"],
                                    figures=[rf"library call \(api level\)\s+{NUMBER} us \[{NUMBER}-{NUMBER}\]\s+"
                                             rf"{NUMBER} us \[{NUMBER}-{NUMBER}\]\s+{NUMBER} us",
                                             rf"bare client, waits as the library\s+{NUMBER} us \[{NUMBER}-{NUMBER}\]\s+{NUMBER} us",
                                             rf"bare client, asleep in read\(\)\s+{NUMBER} us \[{NUMBER}-{NUMBER}\]\s+{NUMBER} us",
                                             rf"library / bare, waits alike\s+{NUMBER}x \[{NUMBER}-{NUMBER}\]\s+{NUMBER}x",
                                             rf"library / bare, asleep in read\(\)\s+{NUMBER}x \[{NUMBER}-{NUMBER}\]\s+{NUMBER}x"]),
    "ruxruntime_remserver_setup": Quick(args={"[rounds]": "3"},
                                        figures=[rf"first connection \(pairing \+ authentication\):\s+{NUMBER} ms",
                                                 rf"with the stored key \(authentication only\):\s+{NUMBER} ms",
                                                 rf"baseline, one ECDH key derivation:\s+{NUMBER} ms"]),
    "remserver_link.py": Quick(args={"[rounds]": "3"}, needs=["ruxruntime"],
                               figures=[rf"one CoAP round trip between the namespaces:\s+median\s+{NUMBER} ms",
                                        rf"first time \(pairing \+ authentication\):\s+median\s+{NUMBER} ms",
                                        rf"with the stored key \(authentication only\):\s+median\s+{NUMBER} ms"]),
    "ruxruntime_remserver_stall": Quick(figures=[rf"AUTO\s+50\s+{NUMBER}\s+{NUMBER}",
                                                 rf"BASIC\s+50\s+{NUMBER}\s+{NUMBER}"]),
    "ruxruntime_rpcasync_bench": Quick(args={"[messages]": "50"},
                                       figures=[r"udp echo, 20 in flight\s+50 msgs\s+\d+ msgs/s",
                                                r"async rpc dtls, 20 in flight\s+50 msgs\s+\d+ msgs/s",
                                                r"queued requests\s+\d+ reqs\s+\d+ bytes each"]),
    "bench_phone.sh": Quick(append=["--quick"],
                            figures=[rf"round trip p50 \(us\)\s+{NUMBER}\s+{NUMBER}\s+{NUMBER}",
                                     rf"Block2 down 64 KiB \(MB/s\)\s+{NUMBER}\s+{NUMBER}\s+{NUMBER}",
                                     rf"device list p50 \(us\)\s+{NUMBER}\s+{NUMBER}",
                                     rf"blocks down 64 KiB \(MB/s\)\s+{NUMBER}\s+{NUMBER}"]),
    "ruxruntime_coapgov_bench": Quick(args={"[reads]": "50"},
                                      figures=[r"udp echo, same datagram\s+50 reads\s+\d+ reads/s",
                                               r"protocol-entry read\s+50 reads\s+\d+ reads/s"]),
    # A home of the smallest size still runs about a minute: only its options are checked.
    "bench_home.sh": Quick(usage_only=True, needs=["hovo_agent", "ostrel", "tirrow"]),
    "run_benchmarks.sh": Quick(append=["--rounds", "1", "--samples", "10"],
                               needs=["hovo_agent", "plovix", "indicator_lateness", "indicator_key_latency"],
                               figures=[rf"fast flash x10 \(ticker\)\s+edges\s+\d+\s+p50\s+{NUMBER} us",
                                        rf"beep x8 \(bare libevent\)\s+edges\s+\d+\s+p50\s+{NUMBER} us",
                                        rf"key release -> report .*samples\s+10\s+p50\s+{NUMBER} us",
                                        rf"client 2 -> client 32 \(hub forwarding\)\s+samples\s+\d+\s+p50"]),
    "relay_bench.py": Quick(append=["--rounds", "50", "--messages", "200"], needs=["hovo_agent", "brivel_lite"],
                            figures=[rf"hub -> brivel_lite -> pipe\s+mean\s+{NUMBER}",
                                     rf"ratio relay / hub one way\s+{NUMBER}", r"hub -> brivel_lite -> pipe\s+\d+ msg/s"]),
}

# What names a benchmark program or driver in a README line.
MENTION = re.compile(r"build/bin/\w+_bench\b|scripts/bench_\w+\.sh|\w+/bench/\w+\.(?:py|sh)|--target \w+")


def readme_commands():
    """(command, notes) for every benchmark command of the README: each command of the Benchmarks
    section's blocks (backslash lines joined) with its comment lines, and each command quoted
    inline elsewhere that runs something below a bench/ folder."""
    found = []
    for block in readme_blocks.blocks("## Benchmarks"):
        command = None
        for line in block:
            code, _, comment = line.partition("#")
            if command is not None and command[0].endswith("\\"):
                command[0] = command[0][:-1].rstrip() + " " + code.strip()
            elif code.strip():
                command = [code.strip(), ""]
                found.append(command)
            if command is not None:
                command[1] += comment + " "
    section = set(readme_blocks.section("## Benchmarks"))
    with open(readme_blocks.README) as f:
        prose = [line for line in f.read().splitlines() if line not in section and not line.startswith("    ")]
    for paragraph in "\n".join(prose).split("\n\n"):
        for span in re.findall(r"`([^`]+)`", paragraph):
            text = " ".join(span.split())
            if " " in text and MENTION.search(text):
                found.append([text, ""])
    return [tuple(c) for c in found]


COMMANDS = readme_commands()


def key_of(command):
    """The benchmark a command runs: its script or driver, its build/bin program or its target."""
    words = shlex.split(command)
    for i, word in enumerate(words):
        if word == "--target":
            return words[i + 1]
        if word.startswith("build/bin/") or word.endswith((".py", ".sh")):
            return os.path.basename(word)
    raise AssertionError("no benchmark found in README command: " + command)


def bench_source(name):
    """The source of a benchmark target <prefix>_<file>: <folder>/bench/<file>.cpp of the folder that
    adds its benchmarks under <prefix>."""
    for cmake in glob.glob(os.path.join(CHECKOUT, "*", "CMakeLists.txt")):
        with open(cmake) as f:
            for prefix in re.findall(r"add_benchmarks\((\w+)", f.read()):
                src = os.path.join(os.path.dirname(cmake), "bench", name[len(prefix) + 1:] + ".cpp")
                if name.startswith(prefix + "_") and os.path.exists(src):
                    return src
    return None


def test_every_benchmark_named_in_the_section_is_a_command_that_is_run():
    """The extraction misses no line: every program, script or target the section names is part of
    a command, and every command has its quick mode."""
    commands = " ".join(c for c, _ in COMMANDS)
    named = set(MENTION.findall("\n".join(line.partition("#")[0] for line in readme_blocks.section("## Benchmarks"))))
    assert named and all(n in commands for n in named), sorted(n for n in named if n not in commands)
    assert any("relay_bench.py" in c for c, _ in COMMANDS)  # quoted inline in the central service's section
    missing = sorted({key_of(c) for c, _ in COMMANDS} - set(QUICK)
                     - {key_of(c) for c, _ in COMMANDS if is_google_benchmark(key_of(c))})
    assert not missing, f"README benchmark commands without a quick mode in QUICK: {missing}"
    unused = sorted(set(QUICK) - {key_of(c) for c, _ in COMMANDS})
    assert not unused, f"QUICK entries no README command uses: {unused}"


def is_google_benchmark(key):
    src = bench_source(key)
    if src is None:
        return False
    with open(src) as f:
        text = f.read()
    return "BENCHMARK_MAIN" in text or "benchmark::Initialize" in text


def quick_command(command, key, quick):
    words = shlex.split(command)
    at = next(i for i, w in enumerate(words) if w == key or os.path.basename(w) == key)
    if quick.usage_only:
        return words[:at + 1] + ["-h"]
    rest = [quick.args.get(w, w) for w in words[at + 1:]]
    assert not any(w.startswith("[") for w in rest), f"placeholder left in {command}: give it a value in QUICK"
    words = words[:at + 1] + rest + quick.append
    if is_google_benchmark(key):
        words += ["--benchmark_min_time=0.01"] + (["--benchmark_filter=" + quick.bm_filter] if quick.bm_filter else [])
    return words


def run(words, env):
    script = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in env.items()) + shlex.join(words)
    return readme_blocks.run(readme_blocks.under_test(script), timeout=180)


@pytest.mark.parametrize("command,notes", COMMANDS, ids=[key_of(c) for c, _ in COMMANDS])
def test_command_runs_quickly_and_prints_its_figures(command, notes):
    key = key_of(command)
    quick = QUICK.get(key, Quick())
    google = is_google_benchmark(key)
    # What the command names exists in the checkout, built or not.
    if "build/bin/" + key in command:
        assert bench_source(key), f"{command}: no bench/*.cpp makes {key}"
    elif "--target" in command:
        assert any(f"add_custom_target({key}" in open(c).read()
                   for c in glob.glob(os.path.join(CHECKOUT, "*", "CMakeLists.txt"))), command
    else:
        assert any(os.path.exists(os.path.join(CHECKOUT, w)) for w in shlex.split(command) if w.endswith(key)), command
    if not BENCHMARKS_BUILT:
        pytest.skip("benchmarks are not built in this build (BUILD_BENCHMARKS=OFF)")
    needs = quick.needs + ([key] if "build/bin/" + key in command else [])
    absent = [n for n in needs if not os.path.exists(os.path.join(BIN_DIR, n))]
    if absent:
        pytest.skip(f"not built here: {absent}")

    named = sorted(set(re.findall(r"\bBM_\w+", notes)))
    if google:
        listed = subprocess.run([os.path.join(BIN_DIR, key), "--benchmark_list_tests=true"], capture_output=True,
                                text=True, timeout=60 * TIME_SCALE).stdout.split()
        absent = [n for n in named if not any(t.split("/")[0] == n for t in listed)]
        assert not absent, f"{key} has no benchmark {absent}; it has {listed}"

    env = dict(quick.env, BUILD_DIR=BUILD_DIR, JOBS="2")
    r = run(quick_command(command, key, quick), env)
    out = r.stdout + r.stderr
    assert r.returncode == 0, f"{command}\nexit {r.returncode}\n{out[-4000:]}"
    if quick.usage_only:
        options = set(re.findall(r"(?<![\w-])--[a-z][\w-]*", command + " " + notes))
        assert options and all(o in out for o in options), (sorted(o for o in options if o not in out), out)
        return
    figures = quick.figures + [p for option, more in quick.when.items() if option in shlex.split(command) for p in more]
    if google:
        figures += [rf"^{n}{RESULT_ROW}" for n in named] or [rf"^\w+{RESULT_ROW}"]
    assert figures, f"{key}: QUICK gives no figures to look for"
    missing = [p for p in figures if not re.search(p, r.stdout, re.M)]
    assert not missing, f"{command}\nfigures not printed: {missing}\n{out[-4000:]}"
