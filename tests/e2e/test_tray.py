"""The tray of the whole program, read and driven over D-Bus as a panel does (a stand-in
StatusNotifier watcher on the session bus): its menu, the page's reports, and its entries.
Runs inside tests/e2e/session.sh (see road.py)."""

import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import road
from desktop import Receiver
from limits import HANG
from road import (AUTOSTART_FILE, KEYS, SESSION_FILE, STATUS_PAUSED, STATUS_RECEIVING, Tray,
                  XServerWithoutXTest, polls, wait_for)

START_MENU = [
    # (type, label, enabled, toggle-type)
    ("standard", "未登录", False, ""),
    ("separator", "", True, ""),
    ("standard", "打开主窗口", True, ""),
    ("standard", "开始接收", False, ""),
    ("standard", "开机自动启动", True, "checkmark"),
    ("separator", "", True, ""),
    ("standard", "退出", True, ""),
]


def shape(entries):
    return [(e["type"], e["label"], e["enabled"], e["toggle-type"]) for e in entries]


def saved():
    with open(SESSION_FILE) as f:
        return json.load(f)


class TrayOfTheReceiver(road.RoadTest):
    def test_menu_at_start_then_the_page_reports_and_listen_pauses_and_resumes(self):
        receiver = self.road.start()
        tray = Tray(receiver)
        wait_for(lambda: shape(tray.entries()) == START_MENU, what="the menu at start (%r)" % tray.entries())
        self.assertEqual(tray.entry("autostart")["toggle-state"], 0)
        self.assertEqual(road.tray().item_property(tray.item, "Status"), "Active")

        self.road.sign_in(receiver)
        tray.wait_status(STATUS_RECEIVING)
        self.assertEqual((tray.entry("listen")["label"], tray.entry("listen")["enabled"]), ("暂停接收", True))

        # Pause from the tray: the page stops polling and saves that it does not want to receive.
        tray.choose("listen")
        tray.wait_status(STATUS_PAUSED)
        self.assertEqual((tray.entry("listen")["label"], tray.entry("listen")["enabled"]), ("开始接收", True))
        wait_for(lambda: saved()["want_listen"] is False, what="want_listen saved as false")
        count = len(polls(self.fake))
        time.sleep(2)  # more than three cycles of a running loop
        self.assertLessEqual(len(polls(self.fake)), count + 1)  # at most the poll under way

        # And on again: receiving resumes and a command becomes a key.
        keys = self.road.record_keys()
        tray.choose("listen")
        tray.wait_status(STATUS_RECEIVING)
        wait_for(lambda: saved()["want_listen"] is True, what="want_listen saved as true")
        self.fake.queue("right")
        self.assertEqual(keys.wait_presses(1), [KEYS["right"]])

    def test_autostart_entry_switches_the_login_item_and_its_mark(self):
        receiver = self.road.start()
        tray = Tray(receiver)
        for want in (True, False, True):
            with self.subTest(on=want):
                tray.choose("autostart")
                wait_for(lambda: os.path.exists(AUTOSTART_FILE) == want, what="the desktop entry")
                wait_for(lambda: tray.entry("autostart")["toggle-state"] == int(want), what="the mark")

    def test_open_shows_the_hidden_window_and_quit_ends_with_status_zero(self):
        receiver = self.road.start()
        tray = Tray(receiver)
        window = self.road.window(receiver)
        self.road.wait_mapped(window)
        self.road.desktop.request_close(window)
        self.road.wait_mapped(window, False)
        tray.choose("open")
        self.road.wait_mapped(window)

        self.road.sign_in(receiver)
        tray.wait_status(STATUS_RECEIVING)
        tray.choose("quit")
        self.assertEqual(receiver.wait_exit(), 0)


    def test_every_normal_end_removes_the_icon_folder_and_ends_with_status_zero(self):
        def tray_quit(receiver, tray):
            tray.choose("quit")

        def control_q(receiver, tray):
            window = self.road.window(receiver)
            self.road.wait_mapped(window)
            subprocess.run(["xdotool", "windowfocus", "--sync", str(window.id)], check=True, timeout=HANG)
            subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True, timeout=HANG)

        def by_signal(number):
            def send(receiver, tray):
                receiver.proc.send_signal(number)
            send.__name__ = number.name
            return send

        # The receiver keeps ignoring what it was started to ignore (nohup): here, nothing.
        for number in (signal.SIGINT, signal.SIGHUP):
            if signal.getsignal(number) == signal.SIG_IGN:
                signal.signal(number, signal.SIG_DFL)
        for way in (tray_quit, control_q, *map(by_signal, (signal.SIGTERM, signal.SIGINT, signal.SIGHUP))):
            with self.subTest(way=way.__name__):
                before = icon_folders()
                receiver = self.road.start()
                tray = Tray(receiver)
                self.assertEqual(len(icon_folders() - before), 1)
                way(receiver, tray)
                self.assertEqual(receiver.wait_exit(), 0)
                self.assertEqual(icon_folders(), before)

    def test_losing_the_display_ends_as_sigterm_does(self):
        with XServerWithoutXTest() as x:
            before = icon_folders()
            receiver = self.road.start(env={"DISPLAY": x.display})
            Tray(receiver)  # the loop runs
            self.assertEqual(len(icon_folders() - before), 1)
            x.proc.kill()
            self.assertEqual(receiver.wait_exit(), 0)
        self.assertEqual(icon_folders(), before)

    def test_the_icon_folder_of_a_copy_that_was_killed_goes_at_the_next_start(self):
        before = icon_folders()
        for number in (signal.SIGKILL, signal.SIGUSR2):
            with self.subTest(signal=number.name):
                killed = self.road.start()
                Tray(killed)
                left = icon_folders() - before
                self.assertEqual(len(left), 1)
                killed.proc.send_signal(number)
                self.assertEqual(killed.wait_exit(), -number)
                self.assertEqual(icon_folders() - before, left)

                receiver = self.road.start()
                Tray(receiver)
                self.assertFalse(icon_folders() & left)
                self.assertEqual(len(icon_folders() - before), 1)
                receiver.proc.terminate()
                self.assertEqual(receiver.wait_exit(), 0)
                self.assertEqual(icon_folders(), before)

    def test_a_hangup_that_the_receiver_was_started_to_ignore_does_not_end_it(self):
        receiver = Receiver("nohup", road.RECEIVER)
        self.road.receivers.append(receiver)
        tray = Tray(receiver)  # the loop runs, with its signals set up
        self.assertIn(signal.SIGHUP, ignored_signals(receiver.proc.pid))  # so the system drops them
        receiver.proc.send_signal(signal.SIGHUP)
        tray.choose("quit")
        self.assertEqual(receiver.wait_exit(), 0)

    def test_a_runtime_folder_that_cannot_be_written_leaves_the_tray_and_the_single_instance_working(self):
        runtime = read_only_folder(os.path.join(road.TMP, "read-only-run"))
        self.addCleanup(subprocess.run, ["umount", runtime], check=True, timeout=HANG)
        # A temporary folder whose path is too long for the socket's address.
        tmp = tempfile.mkdtemp(prefix="qv-" + "t" * 80, dir=road.TMP)
        self.addCleanup(shutil.rmtree, tmp)
        env = {"XDG_RUNTIME_DIR": runtime, "TMPDIR": tmp}
        before = icon_folders(tmp)
        receiver = Receiver(road.RECEIVER, env=env)
        self.road.receivers.append(receiver)
        wait_for(lambda: receiver.proc.poll() is not None or icon_folders(tmp) - before, what="the tray's icon")
        self.assertIsNone(receiver.proc.poll(), "\n".join(receiver.output()))
        self.assertEqual([os.path.dirname(f) for f in icon_folders(tmp) - before], [tmp])
        tray = Tray(receiver)
        wait_for(lambda: shape(tray.entries()) == START_MENU, what="the menu at start (%r)" % tray.entries())

        # The lock and the socket went to a folder of the user's own: a second start hands over.
        window = self.road.window(receiver)
        self.road.wait_mapped(window)
        self.road.desktop.request_close(window)
        self.road.wait_mapped(window, False)
        second = subprocess.run([road.RECEIVER], env={**os.environ, **env}, capture_output=True, timeout=HANG)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.road.wait_mapped(window)

        tray.choose("quit")
        self.assertEqual(receiver.wait_exit(), 0)
        self.assertEqual(icon_folders(tmp), before)


def read_only_folder(path):
    """A folder of the user's own that even root cannot write to: mounted read-only on itself
    (in the session's own mount namespace)."""
    os.makedirs(path, mode=0o700)
    subprocess.run(["mount", "--bind", path, path], check=True, timeout=HANG)
    subprocess.run(["mount", "-o", "remount,ro,bind", path], check=True, timeout=HANG)
    return path


def ignored_signals(pid):
    with open("/proc/%d/status" % pid) as f:
        mask = int(next(l for l in f if l.startswith("SigIgn:")).split()[1], 16)
    return {signal.Signals(n) for n in range(1, 32) if mask & (1 << (n - 1))}


def icon_folders(tmp=road.TMP):
    """The tray's icon folders in the session's runtime folder and the temporary folder."""
    return {f for base in (os.environ["XDG_RUNTIME_DIR"], tmp)
            for f in glob.glob(os.path.join(base, "quorvane-tray-*"))}


if __name__ == "__main__":
    unittest.main(verbosity=2)
