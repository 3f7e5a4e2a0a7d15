"""ssid_wait against the control socket emulator: passes, output, exit statuses."""
import pytest

from conftest import tool
from program import bin_path
from wpa_ctrl_emulator import SCAN_HEADER, scan_line, scan_results

WPA2 = "[WPA2-PSK-CCMP][ESS]"
NEIGHBOUR = scan_line("Neighbour", "[WPA-PSK-TKIP][ESS]", bssid="02:00:00:00:02:00")


def ssid_wait(*args):
    return tool("ssid_wait", *args)


@pytest.mark.parametrize("event_before_reply", [False, True])
def test_found_in_a_later_pass_prints_flags_once_and_stops(wpa, event_before_reply):
    # An event line sent before a reply is dropped by the client library: nothing changes.
    emu = wpa([scan_results(NEIGHBOUR), scan_results(NEIGHBOUR, scan_line("Home", WPA2))],
              event_before_reply=event_before_reply)
    r = ssid_wait("Home", "WPA2", "5")
    assert (r.status, r.out, r.err) == (0, (WPA2 + "\n").encode(), b"")
    assert emu.requests == ["SCAN", "SCAN_RESULTS"] * 2


def test_found_without_the_word_prints_nothing_and_stops_at_once(wpa):
    emu = wpa([scan_results(scan_line("Home", WPA2))])
    r = ssid_wait("Home", "WEP", "5")
    assert (r.status, r.out) == (0, b"")
    assert emu.requests == ["SCAN", "SCAN_RESULTS"]


def test_never_found_runs_every_pass_for_about_the_time_out(wpa):
    emu = wpa([scan_results(NEIGHBOUR)])
    r = ssid_wait("Home", "WPA2", "1")
    assert (r.status, r.out, r.err) == (2, b"", b'ssid_wait: "Home" not seen in 5 scans (0 got no answer)\n')
    assert emu.requests == ["SCAN", "SCAN_RESULTS"] * 5
    assert r.elapsed >= 0.9  # five 200 ms gaps


@pytest.mark.parametrize("raw, shown, arg, found", [
    # Three UTF-8 bytes shown as three escapes match the raw argument.
    (b"\xe2\x82\xac", None, "\u20ac".encode(), True),
    (b"Caf\xc3\xa9 5G", None, "Caf\u00e9 5G".encode(), True),
    # A name with a single escape is compared as it is shown.
    (b"A\xffB", None, b"A\\xffB", True),
    (b"A\xffB", None, b"A\xffB", False),
    # Escapes cut short at the end of the name stay as they stand.
    (None, "ab\\x41\\x", b"abA\\x", True),
    (None, "ab\\x41\\x4", b"abA\\x4", True),
    (None, "\\x41\\xZZ", b"A\\xZZ", True),
])
def test_escaped_names(wpa, raw, shown, arg, found):
    name = raw if raw is not None else shown
    emu = wpa([scan_results(scan_line(name, WPA2))])
    r = ssid_wait(arg, "WPA2", "1")
    assert (r.status, r.out) == ((0, (WPA2 + "\n").encode()) if found else (2, b""))
    assert emu.count("SCAN_RESULTS") == (1 if found else 5)


@pytest.mark.parametrize("word, out", [("WPA2", b""), ("", b"\n")])
def test_empty_name_matches_the_header_line(wpa, word, out):
    emu = wpa([scan_results(scan_line("Home", WPA2))])
    r = ssid_wait("", word, "5")
    assert (r.status, r.out) == (0, out)
    assert emu.requests == ["SCAN", "SCAN_RESULTS"]


@pytest.mark.parametrize("seconds", ["0", "abc", "-2", ""])
def test_no_time_out_sends_nothing(wpa, seconds):
    emu = wpa([scan_results(scan_line("Home", WPA2))])
    r = ssid_wait("Home", "WPA2", seconds)
    assert (r.status, r.out) == (2, b"")
    assert r.err == f'ssid_wait: time-out "{seconds}" allows no scan (at least 1 second)\n'.encode()
    assert emu.requests == []


@pytest.mark.parametrize("args", [[], ["Home"], ["Home", "WPA2"], ["Home", "WPA2", "5", "extra"]])
def test_wrong_argument_count_prints_usage_and_exits_1(wpa, args):
    emu = wpa()
    r = ssid_wait(*args)
    assert r.status == 1
    assert r.out.startswith((f"usage:\n\t{bin_path('ssid_wait')} [ssid] [encryption] "
                             "[waitting for timeout(sec),(at least 1 sec)]\n"
                             f"\t{bin_path('ssid_wait')} -h|--help | -V|--version\n").encode())
    assert r.err == f"ssid_wait: expected 3 arguments (network name, encryption, time-out), got {len(args)}\n".encode()
    assert emu.requests == []


def test_no_control_socket_reports_the_open_error_and_exits_3(run_dir):
    r = ssid_wait("Home", "WPA2", "5")
    assert (r.status, r.out, r.err) == (3, b"", b"wpa_ctrl_open error!\n"
                                                b"ssid_wait: /var/run/wpa_supplicant/wlan0: No such file or directory\n")


@pytest.mark.parametrize("args, out", [
    (["-h"], b"usage:\n"), (["--help"], b"usage:\n"),
    (["-V"], b"ssid_wait 1.1.0\n"), (["--version"], b"ssid_wait 1.1.0\n"),
])
def test_help_and_version_exit_0_without_a_request(wpa, args, out):
    emu = wpa()
    r = ssid_wait(*args)
    assert (r.status, r.err) == (0, b"")
    assert r.out.startswith(out)
    assert emu.requests == []


def test_requests_after_the_daemon_went_away_count_as_passes(wpa):
    emu = wpa([SCAN_HEADER], vanish_after=2)
    r = ssid_wait("Home", "WPA2", "2")
    assert (r.status, r.out) == (2, b"")
    assert r.err.endswith(b'ssid_wait: "Home" not seen in 10 scans (8 got no answer)\n')
    assert emu.gone
    assert emu.requests == ["SCAN", "SCAN_RESULTS"] * 2
    # The eight passes that failed still took their gaps, and none waited out the library's
    # ten-second limit for a reply.
    assert 1.8 <= r.elapsed < 9
