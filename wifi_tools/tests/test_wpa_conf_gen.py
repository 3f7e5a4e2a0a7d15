"""wpa_conf_gen over input files: the configuration written byte for byte, the summary line,
options and failures."""
import os
import stat

import pytest

from conftest import tool
from program import bin_path

HEAD = "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\nnetwork={\n"
MASK = "********"


def secured(ssid, psk):
    return HEAD + f'\tssid="{ssid}"\n\tpsk="{psk}"\n\tscan_ssid=1\n\tkey_mgmt=WPA-PSK\n\tproto=WPA WPA2\n}}\n'


def open_network(ssid):
    return HEAD + f'\tssid="{ssid}"\n\tscan_ssid=1\n\tkey_mgmt=NONE\n}}\n'


def summary(ssid, psk, key_mgmt):
    return f"create config file succeed! ssid:{ssid} psk:{psk} key_mgmt:{key_mgmt}\n"


CASES = {
    "full": ('ssid="Home"\npsk="secret-pass"\nkey_mgmt=WPA-PSK\n',
             secured("Home", "secret-pass"), summary("Home", MASK, "WPA-PSK")),
    # An open network: wpa_supplicant takes no WPA-PSK block without a passphrase.
    "no psk": ('ssid="Cafe"\nkey_mgmt=NONE\n', open_network("Cafe"), summary("Cafe", "", "NONE")),
    "empty psk": ('ssid="Cafe"\npsk=""\nkey_mgmt=WPA-PSK\n', open_network("Cafe"), summary("Cafe", "", "WPA-PSK")),
    # A last line without its newline loses one byte more than its siblings.
    "last key_mgmt unended": ('ssid="Home"\npsk="secret-pass"\nkey_mgmt=NONE',
                              secured("Home", "secret-pass"), summary("Home", MASK, "NON")),
    "last ssid unended": ('psk="secret-pass"\nssid="Home"', secured("Hom", "secret-pass"), summary("Hom", MASK, "")),
    "repeated keys, the last wins": ('ssid="First network"\nssid="B"\npsk="long passphrase one"\npsk="pass-two"\n'
                                     'key_mgmt=WPA-PSK\nkey_mgmt=WPA2\n',
                                     secured("B", "pass-two"), summary("B", MASK, "WPA2")),
    "indented and unknown lines ignored": ('  ssid="Indented"\n\tpsk="indented-pass"\n# ssid="Comment"\nfoo=bar\n'
                                           'SSID="Upper"\nssid="Real"\npsk="real-pass"\n\n',
                                           secured("Real", "real-pass"), summary("Real", MASK, "")),
    "values kept as they stand": ('ssid="My "big" net"\npsk="p@ss w=rd\\x41"\n',
                                  secured('My "big" net', "p@ss w=rd\\x41"), summary('My "big" net', MASK, "")),
}


@pytest.mark.parametrize("name", CASES)
def test_configuration_and_summary(tmp_path, name):
    text, conf, line = CASES[name]
    src = tmp_path / "wifi.conf"
    src.write_bytes(text.encode())
    out = tmp_path / "wpa.conf"
    r = tool("wpa_conf_gen", "-i", str(src), "-o", str(out))
    assert (r.status, r.err) == (0, b"")
    assert out.read_bytes() == conf.encode()
    assert r.out == line.encode()
    # The configuration holds the passphrase: only its owner reads it.
    assert stat.S_IMODE(out.stat().st_mode) == 0o600


@pytest.mark.parametrize("psk", ["12345678", "x" * 63, "a much longer pass phrase than that"])
def test_summary_shows_neither_the_passphrase_nor_its_length(tmp_path, psk):
    src = tmp_path / "wifi.conf"
    src.write_text(f'ssid="Home"\npsk="{psk}"\n')
    r = tool("wpa_conf_gen", "--input", str(src), "--output", str(tmp_path / "wpa.conf"))
    assert r.status == 0
    assert psk.encode() not in r.out + r.err
    assert r.out == summary("Home", MASK, "").encode()


def test_output_replaces_a_longer_file_whole_and_later_options_win(tmp_path):
    src = tmp_path / "wifi.conf"
    src.write_text('ssid="Home"\npsk="secret-pass"\n')
    out = tmp_path / "wpa.conf"
    out.write_text("old content\n" * 100)
    r = tool("wpa_conf_gen", "-i", "/nonexistent/wifi.conf", "-o", "/nonexistent/wpa.conf",
             f"--input={src}", "-o", str(out))
    assert r.status == 0
    assert out.read_text() == secured("Home", "secret-pass")
    assert sorted(os.listdir(tmp_path)) == ["wifi.conf", "wpa.conf"]  # no temporary file left


def test_output_through_a_link_replaces_the_file_it_names(tmp_path):
    src = tmp_path / "wifi.conf"
    src.write_text('ssid="Home"\n')
    real = tmp_path / "real.conf"
    real.write_text("old\n")
    link = tmp_path / "wpa.conf"
    link.symlink_to(real)
    assert tool("wpa_conf_gen", "-i", str(src), "-o", str(link)).status == 0
    assert link.is_symlink()
    assert real.read_text() == open_network("Home")


def _input(tmp_path):
    src = tmp_path / "wifi.conf"
    src.write_text('ssid="Home"\npsk="secret-pass"\n')
    return str(src)


@pytest.mark.parametrize("args, err", [
    (["-i", "/nonexistent/wifi.conf", "-o", "{tmp}/wpa.conf"],
     "open /nonexistent/wifi.conf failed!!!\nwpa_conf_gen: /nonexistent/wifi.conf: No such file or directory\n"),
    # a folder cannot be read as the input
    (["-i", "{tmp}", "-o", "{tmp}/wpa.conf"], "open {tmp} failed!!!\nwpa_conf_gen: {tmp}: Is a directory\n"),
    (["-i", "{src}", "-o", "/nonexistent/wpa.conf"],
     "open /nonexistent/wpa.conf failed!!!\nwpa_conf_gen: /nonexistent/wpa.conf: No such file or directory\n"),
    (["-i", "{src}", "-o", "{tmp}"], "open {tmp} failed!!!\nwpa_conf_gen: {tmp}: Is a directory\n"),
    (["-i", "{src}", "-o", "{tmp}/"], "open {tmp}/ failed!!!\nwpa_conf_gen: {tmp}/: Is a directory\n"),
    (["-o", "{tmp}/wpa.conf"], "wpa_conf_gen: no input file (-i FILE); nothing written\n"),
    (["-i", "{src}"], "wpa_conf_gen: no output file (-o FILE); nothing written\n"),
])
def test_paths_that_cannot_be_opened(tmp_path, args, err):
    fill = {"tmp": str(tmp_path), "src": _input(tmp_path)}
    r = tool("wpa_conf_gen", *[a.format(**fill) for a in args])
    assert (r.status, r.out) == (255, b"")
    assert r.err == err.format(**fill).encode()
    assert not (tmp_path / "wpa.conf").exists()
    assert sorted(os.listdir(tmp_path)) == ["wifi.conf"]


# A file without a network name is damaged or the wrong file: it must never become an open
# network that joins nothing, nor replace a working configuration.
@pytest.mark.parametrize("text", [
    "", "\x00\xff garbage\n\x01", 'psk="secret-pass"\nkey_mgmt=WPA-PSK\n', 'ssid=""\npsk="secret-pass"\n',
    'SSID="Upper"\n',
])
def test_input_without_a_network_is_refused(tmp_path, text):
    src = tmp_path / "wifi.conf"
    src.write_bytes(text.encode("latin-1"))
    out = tmp_path / "wpa.conf"
    out.write_text(secured("Home", "secret-pass"))
    r = tool("wpa_conf_gen", "-i", str(src), "-o", str(out))
    assert (r.status, r.out) == (255, b"")
    assert r.err == f'wpa_conf_gen: {src} has no ssid="NAME" line; nothing written\n'.encode()
    assert b"secret-pass" not in r.err
    assert out.read_text() == secured("Home", "secret-pass")


def usage():
    return (f"Usage: {bin_path('wpa_conf_gen')} -i[file] -o[file]\n"
            "  arguments:\n"
            "   -h --help        print this help.\n"
            "   -i --input       the wifi config file path.\n"
            "   -o --output      the wpa config file where to save.\n"
            "   -V --version     print the version.\n"
            "  exit status: 0 written, 255 usage, a file that cannot be opened, or no network in the input\n"
            ).encode()


# The usage asked for goes to standard output, the one after a mistake to standard error after a
# line naming the mistake; the exit status stays 255 for both, as the device's scripts expect.
@pytest.mark.parametrize("args, why", [
    (["-h"], None), (["--help"], None), (["-i", "{src}", "-o", "{tmp}/wpa.conf", "-h"], None),
    (["-x"], "unknown option '-x'"), (["--verbose"], "unknown option '--verbose'"), (["-i"], "no value for '-i'"),
    (["-i", "/" + "a" * 1023, "-o", "{tmp}/wpa.conf"], "the path of -i is longer than 1023 bytes"),
    (["-i", "{src}", "--output", "/" + "b" * 1030], "the path of -o is longer than 1023 bytes"),
])
def test_help_unknown_options_and_overlong_paths_print_usage(tmp_path, args, why):
    fill = {"tmp": str(tmp_path), "src": _input(tmp_path)}
    r = tool("wpa_conf_gen", *[a.format(**fill) for a in args])
    assert r.status == 255
    assert (r.out, r.err) == ((usage(), b"") if why is None else (b"", f"wpa_conf_gen: {why}\n".encode() + usage()))
    assert not (tmp_path / "wpa.conf").exists()


@pytest.mark.parametrize("args", [["-V"], ["--version"]])
def test_version(args):
    r = tool("wpa_conf_gen", *args)
    assert (r.status, r.out, r.err) == (0, b"wpa_conf_gen 1.1.0\n", b"")


def test_longest_path_allowed_is_1023_bytes(tmp_path):
    # 1023 bytes are taken as a path: this one only fails to open.
    path = "/nonexistent/" + "c" * (1023 - len("/nonexistent/"))
    r = tool("wpa_conf_gen", "-i", path, "-o", str(tmp_path / "wpa.conf"))
    assert (r.status, r.out) == (255, b"")
    assert r.err.startswith(f"open {path} failed!!!\n".encode())
