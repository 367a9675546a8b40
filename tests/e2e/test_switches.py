"""The test switches of the whole program and its single instance: a switch does its one job,
leaves its result file and ends with status 0, with no window and no tray icon; while a copy
runs, a second start hands over instead. Runs inside tests/e2e/session.sh (see road.py)."""

import os
import subprocess
import threading
import time
import unittest

import road
from limits import HANG
from road import AUTOSTART_FILE, KEYS, RECEIVER, TMP, Desktop, Tray, clean_slate

SENDKEY_FILE = os.path.join(TMP, "vantrelix-sendkey.txt")
AUTOSTART_RESULT = os.path.join(TMP, "vantrelix-autostart.txt")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class WindowWatch:
    """Watches, while a process runs, whether a window of it is ever mapped."""

    def __init__(self, desktop, proc):
        self.desktop, self.proc = desktop, proc
        self.seen_mapped = False
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while self.proc.poll() is None:
            window = self.desktop.find_window(pid=self.proc.pid)
            try:
                if window is not None and self.desktop.is_mapped(window):
                    self.seen_mapped = True
            except Exception:
                pass  # the window went away with the process
            time.sleep(0.02)

    def join(self):
        self.thread.join(timeout=HANG)
        return self.seen_mapped


class Switches(unittest.TestCase):
    def setUp(self):
        clean_slate()
        self.road = road.Road()
        self.keys = self.road.record_keys()

    def tearDown(self):
        self.road.close()

    def run_switch(self, *args):
        """Runs the program with args to its end; answers its exit status and whether it ever
        showed a window."""
        desktop = Desktop()  # a connection of its own for the watching thread
        try:
            proc = subprocess.Popen([RECEIVER, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            watch = WindowWatch(desktop, proc)
            status = proc.wait(timeout=HANG)
            proc.stderr.close()
            return status, watch.join()
        finally:
            desktop.close()

    def assert_no_tray_item(self):
        self.assertEqual(road.tray().registered_items(), [])

    def test_send_key_presses_the_key_and_leaves_ok(self):
        for cmd in ("right", "f5", "play_current", "keynote"):
            with self.subTest(cmd=cmd):
                count = len(self.keys.presses())
                status, shown = self.run_switch("--send-key=" + cmd)
                self.assertEqual(status, 0)
                self.assertFalse(shown, "a window was shown")
                self.assertEqual(read_bytes(SENDKEY_FILE), b"ok")
                self.assertEqual(self.keys.wait_presses(count + 1)[count:], [KEYS[cmd]])
        self.assertTrue(self.keys.balanced(), "a key was left held")
        self.assert_no_tray_item()

    def test_send_key_without_a_command_leaves_the_error(self):
        status, shown = self.run_switch("--send-key=")
        self.assertEqual(status, 0)
        self.assertFalse(shown)
        self.assertEqual(read_bytes(SENDKEY_FILE).decode(), "error: 不支持的演示按键")
        self.assertEqual(self.keys.presses(), [])

    def test_autostart_switches_write_the_state_and_the_desktop_entry(self):
        # A longer earlier result is replaced whole.
        with open(AUTOSTART_RESULT, "w") as f:
            f.write("error: an earlier, longer text")
        steps = [("--autostart-status", b"false", False), ("--autostart-on", b"true", True),
                 ("--autostart-status", b"true", True), ("--autostart-off", b"false", False),
                 ("--autostart-off", b"false", False)]
        for switch, result, present in steps:
            with self.subTest(switch=switch):
                status, shown = self.run_switch(switch)
                self.assertEqual(status, 0)
                self.assertFalse(shown)
                self.assertEqual(read_bytes(AUTOSTART_RESULT), result)
                self.assertEqual(os.path.exists(AUTOSTART_FILE), present)
                if present:
                    with open(AUTOSTART_FILE) as f:
                        exec_line = next(l for l in f if l.startswith("Exec="))
                    self.assertEqual(exec_line.strip(), "Exec=%s --autostart" % os.path.realpath(RECEIVER))
        self.assertFalse(os.path.exists(SENDKEY_FILE))
        self.assert_no_tray_item()

    def test_a_second_start_with_a_switch_hands_over_to_the_running_copy(self):
        running = self.road.start()
        window = self.road.window(running)
        self.road.wait_mapped(window)
        Tray(running)
        self.road.desktop.request_close(window)
        self.road.wait_mapped(window, False)
        self.keys.refocus()

        for switch in ("--send-key=right", "--autostart-on"):
            with self.subTest(switch=switch):
                done = subprocess.run([RECEIVER, switch], capture_output=True, timeout=HANG)
                self.assertEqual(done.returncode, 0)
                self.road.wait_mapped(window)  # the running copy shows its window
                self.assertFalse(os.path.exists(SENDKEY_FILE))
                self.assertFalse(os.path.exists(AUTOSTART_RESULT))
                self.assertFalse(os.path.exists(AUTOSTART_FILE))
                self.road.desktop.request_close(window)
                self.road.wait_mapped(window, False)
        self.assertIsNone(running.proc.poll())
        self.assertEqual(self.keys.presses(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
