"""Without the board (no devices, no GPIO tree) the controller logs the open errors and runs on."""
from conftest import Driver


def test_driver_runs_on_after_the_open_errors(tmp_path):
    d = Driver(str(tmp_path / "requests.txt"), recorded=False)
    log = d.prog.log()
    assert "AalLed_Open led dev open error!!!! /dev/led: No such file or directory" in log
    assert "buzzer dev open error!!!! /dev/buzzer: No such file or directory" in log
    assert "gpio 36: export failed" in log
    for word in ("wifi_ap_mode", "dev_join_fail", "start_alarm,1,2", "cloud_connected"):
        mark = d.prog.mark()
        d.send(word)
    d.prog.wait_log(r"state was switched to 0/5", after=mark)
    assert d.close() == 0
