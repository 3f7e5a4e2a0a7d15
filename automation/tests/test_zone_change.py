"""The engine and its time zone: a private copy of /etc is mounted over /etc inside the test's
namespace (the etc fixture), so the zone link can be re-pointed or removed without touching the
machine's."""


def test_a_new_zone_ends_the_engine_three_seconds_later(engine, etc):
    etc("Asia/Shanghai")
    run = engine()
    run.wait_log(r"warn hovo::Agent: connect\(\)")
    etc("Europe/London")
    run.wait_log(r"info TimezoneChange: TimezoneChange: Asia/Shanghai --> Europe/London", timeout=5)
    run.wait_log(r"main\(\) recv TimezoneChange signal, this process will close after 3 seconds\.\n"
                 r"timezone name: Europe/London, offset minutes of utc: -?\d+\n"
                 r"exit\(1\)\n")
    assert run.running()
    assert run.wait_exit(timeout=5) == 1


def test_without_the_link_the_engine_assumes_the_default_zone_and_keeps_running(engine, etc):
    etc(None)
    run = engine()
    warning = r"warn TimezoneChange: Assuming the timezone is Asia/Shanghai, realpath\(\) failed: No such file or directory"
    run.wait_log(warning)
    run.wait_log(warning, count=3, timeout=5)  # asked again at every poll, never a change
    assert "recv TimezoneChange signal" not in run.log()
    assert run.running()
