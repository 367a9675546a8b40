"""Files of the wrong kind where the receiver keeps its own: a FIFO where a regular file belongs
neither holds the receiver up nor is written through. Runs inside tests/e2e/session.sh (see
road.py)."""

import os
import stat
import subprocess
import unittest

import road
from limits import HANG
from road import (AUTOSTART_FILE, DATA_DIR, RECEIVER, SESSION_FILE, STATUS_RECEIVING, STATUS_SIGNED_OUT, TMP,
                  Tray, wait_for, wide_button)

TEMP_FILE = os.path.join(DATA_DIR, "session.tmp")
AUTOSTART_RESULT = os.path.join(TMP, "vantrelix-autostart.txt")


def fifo_at(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path)


def is_fifo(path):
    return stat.S_ISFIFO(os.lstat(path).st_mode)


class OddFiles(road.RoadTest):
    def test_a_fifo_as_the_saved_session_starts_signed_out_and_quits_on_sigterm(self):
        fifo_at(SESSION_FILE)
        receiver = self.road.start()
        tray = Tray(receiver)
        window = self.road.window(receiver)
        self.road.wait_mapped(window)
        wait_for(lambda: wide_button(window.id), interval=0.2, what="the sign-in button")
        tray.wait_status(STATUS_SIGNED_OUT)
        receiver.proc.terminate()
        self.assertEqual(receiver.wait_exit(), 0)
        self.assertTrue(is_fifo(SESSION_FILE))

    def test_a_fifo_as_the_temporary_file_is_replaced_by_the_first_save(self):
        fifo_at(TEMP_FILE)
        receiver = self.road.start()
        tray = Tray(receiver)
        self.road.sign_in(receiver)
        tray.wait_status(STATUS_RECEIVING)
        wait_for(lambda: os.path.exists(SESSION_FILE), what="the saved session")
        self.assertEqual(set(self.road.session_record()), {"did", "want_listen"})
        self.assertFalse(os.path.lexists(TEMP_FILE))

    def test_autostart_on_replaces_a_fifo_at_the_entry(self):
        fifo_at(AUTOSTART_FILE)
        done = subprocess.run([RECEIVER, "--autostart-on"], capture_output=True, timeout=HANG)
        self.assertEqual(done.returncode, 0)
        with open(AUTOSTART_RESULT, "rb") as f:
            self.assertEqual(f.read(), b"true")
        self.assertTrue(stat.S_ISREG(os.lstat(AUTOSTART_FILE).st_mode))
        with open(AUTOSTART_FILE) as f:
            self.assertIn("Exec=%s --autostart\n" % os.path.realpath(RECEIVER), f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
