"""tools/fake-service/try.sh as a person uses it: beside a receiver of their own that runs, with
their sign-in, keyring item and autostart entry in their home, they try the test build. The
trial's receiver shows a window of its own, signs in against the fake service that the script
started, presses keys into the focused window of the display, and ends with Ctrl+C; the user's
files, keyring item and running receiver are as they were, and nothing of the trial is left
running. Runs inside tests/e2e/session.sh (see road.py) with QV_TRY_BUILD, the build folder."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

import road
from desktop import Desktop, Receiver, wait_for
from road import (AUTOSTART_FILE, DATA_DIR, IDENTIFIER, KEYS, RECEIVER, REPO, SERVICE_PORT, TMP, KeyRecorder,
                  bearer_of, clean_slate, click_at, keyring_token, wide_button)

TRY = os.path.join(REPO, "tools", "fake-service", "try.sh")
BUILD = os.environ.get("QV_TRY_BUILD", "")
USERS_TOKEN = "the-users-own-token"


class FakeControl(road.FakeService):
    """The control interface of a fake service that another process started."""

    def __init__(self, control_port):
        self.control = "http://127.0.0.1:%d" % control_port


def files_of_the_user():
    """Every file of the receiver in the user's home, with its bytes."""
    files = {}
    for folder, _, names in os.walk(DATA_DIR):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[path] = f.read()
    with open(AUTOSTART_FILE, "rb") as f:
        files[AUTOSTART_FILE] = f.read()
    return files


def processes_with_home(home):
    """The processes whose environment names home as HOME, as (pid, program path)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
            if b"HOME=" + home.encode() in env:
                found.append((int(pid), os.readlink("/proc/%s/exe" % pid)))
        except OSError:
            continue  # ended meanwhile, or a kernel thread
    return found


def port_listens(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Trial(unittest.TestCase):
    def setUp(self):
        clean_slate()
        self.desktop = Desktop()
        self.users = Receiver(RECEIVER)
        self.desktop.wait_window(pid=self.users.proc.pid)
        # The user's sign-in and start at login, written once their receiver runs (it read its
        # session at its start, signed out).
        os.makedirs(DATA_DIR, exist_ok=True)
        with open(os.path.join(DATA_DIR, "session.json"), "w") as f:
            f.write('{"did":4242,"user":{"name":"the user","tel":"138****0000"}}')
        os.makedirs(os.path.dirname(AUTOSTART_FILE), exist_ok=True)
        with open(AUTOSTART_FILE, "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Quorvane\nExec=quorvane --autostart\n")
        subprocess.run(["secret-tool", "store", "--label", "the user's sign-in", "service", IDENTIFIER,
                        "account", "session-token"], input=USERS_TOKEN, text=True, check=True, timeout=60)
        self.before = files_of_the_user()
        self.recorder = KeyRecorder()
        self.home = tempfile.mkdtemp(prefix="try-home.", dir=TMP)
        self.trial = None

    def tearDown(self):
        if self.trial and self.trial.proc.poll() is None:
            os.killpg(self.trial.proc.pid, signal.SIGKILL)
            self.trial.proc.wait()
        for r in [self.users, self.recorder.receiver] + ([self.trial] if self.trial else []):
            r.stop()
        self.desktop.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_a_trial_signs_in_and_presses_keys_apart_from_the_users_receiver(self):
        self.trial = Receiver(TRY, BUILD, env={"QV_TRY_HOME": self.home}, new_session=True)
        control = int(re.search(r"CONTROL=(\d+)", self.trial.wait_for_output("CONTROL=")).group(1))
        program = wait_for(lambda: next((pid for pid, exe in processes_with_home(self.home) if exe == RECEIVER),
                                        None), what="the trial's receiver")
        window = self.desktop.wait_window(pid=program)
        click_at(window.id, wait_for(lambda: wide_button(window.id), interval=0.2, what="the sign-in button"))
        fake = FakeControl(control)
        fake.wait_request("/auth/qr/create")
        token = fake.confirm()["token"]
        fake.wait_request("/command/poll", lambda r: bearer_of(r) == "Bearer " + token)
        self.recorder.refocus()
        fake.queue("right", "left")
        self.assertEqual(self.recorder.wait_presses(2), [KEYS["right"], KEYS["left"]])

        os.killpg(self.trial.proc.pid, signal.SIGINT)  # Ctrl+C in the terminal
        self.assertEqual(self.trial.wait_exit(), 0, "\n".join(self.trial.output()))
        wait_for(lambda: not processes_with_home(self.home), what="the trial's processes to end")
        self.assertFalse(port_listens(SERVICE_PORT))
        # The trial's sign-in stays in its own home; the user's is as it was.
        self.assertTrue(os.path.exists(os.path.join(self.home, ".local", "share", IDENTIFIER, "session.json")))
        self.assertEqual(files_of_the_user(), self.before)
        self.assertEqual(keyring_token(), USERS_TOKEN)
        self.assertIsNone(self.users.proc.poll())
        self.assertTrue(self.desktop.is_mapped(self.desktop.find_window(pid=self.users.proc.pid)))


if __name__ == "__main__":
    unittest.main()
