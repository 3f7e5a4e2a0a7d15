"""A black-box run whose every case skipped (each needs a program this build did not configure)
ends with SKIPPED_EXIT, which CTest shows as skipped (the tests' SKIP_RETURN_CODE), not as passed.

Loaded by every black-box test's pytest run (`-p skipped_run`)."""

SKIPPED_EXIT = 77


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if exitstatus != 0 or reporter is None:
        return
    ran = [kind for kind in ("passed", "failed", "error", "xfailed", "xpassed") if reporter.stats.get(kind)]
    if reporter.stats.get("skipped") and not ran:
        session.exitstatus = SKIPPED_EXIT
