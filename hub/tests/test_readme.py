"""The README's hand run of the hub, pasted as written (the Python session fed its own lines), gives
the answers and log lines the README shows."""
import readme_blocks

SECTION = "### Hub"


def test_session_and_log_lines_as_the_readme_shows():
    block = readme_blocks.blocks(SECTION)[0]
    shell = [line for line in block if not line.startswith((">>>", "...", "{"))]
    typed = [line[4:] for line in block if line.startswith((">>>", "..."))]
    shown = [line for line in block if line.startswith("{")]
    session = next(i for i, line in enumerate(shell) if " -i -c " in line)
    # the session reads what the README types at its prompt
    shell[session] += " <<'TYPED'\n" + "\n".join(typed) + "\nTYPED"
    assert shell[-1] == "kill $hub; wait $hub", shell  # the README's own stop, by the hub's PID
    shell.append("echo hub=$?")
    r = readme_blocks.run(readme_blocks.script(shell))
    assert r.stdout.splitlines()[-len(shown) - 1:] == shown + ["hub=0"], r
    with open("/tmp/hub.log") as f:
        log = f.read()
    text = readme_blocks.text(SECTION).replace("\n", " ")
    for line in ("local server started at /tmp/hovo_agent.socket.", "ot connected.", "Bye."):
        assert f'"{line}"' in text and line in log, (line, log)
    # every line of the log file has its time stamp: no empty line after a cloud packet's read
    assert all(line.startswith("[2") for line in log.splitlines()), log
