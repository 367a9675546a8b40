"""The road of a slide command through the whole receiver, driven as a person would: the pointer
signs in on the real page, the fake service queues remote commands, and a window that holds the
keyboard focus receives the keys. Runs inside tests/e2e/session.sh (see road.py)."""

import json
import os
import random
import statistics
import time
import unittest

import road
from road import (KEYS, SESSION_FILE, STATUS_RECEIVING, STATUS_SIGNED_OUT, Tray, XServerWithoutXTest,
                  bearer_of, body_of, click_at, keyring_token, logout_button, polls, screenshot_window,
                  wait_for, wide_button)


def pressed(*cmds):
    return [KEYS[c] for c in cmds]


class TheRoad(road.RoadTest):
    def signed_in(self, *args):
        """A receiver started with args, signed in by the pointer and receiving."""
        receiver = self.road.start(*args)
        tray = Tray(receiver)
        token = self.road.sign_in(receiver)
        tray.wait_status(STATUS_RECEIVING)
        return receiver, tray, token

    def quit(self, receiver, tray):
        tray.choose("quit")
        self.assertEqual(receiver.wait_exit(), 0)

    def wait_acknowledged(self, last_id, after=0):
        """Waits for the poll that reports last_id as taken."""
        return self.fake.wait_request("/command/poll", lambda r: body_of(r)["last_id"] == last_id, after=after)

    def test_sign_in_by_pointer_then_commands_become_keys_in_order(self):
        receiver, tray, token = self.signed_in()
        window = self.road.window(receiver)
        did = body_of(self.fake.requests("/command/poll")[-1])["did"]

        # The token is in the keyring; the file keeps only the rest, owner-only.
        self.assertEqual(keyring_token(), token)
        with open(SESSION_FILE, "rb") as f:
            self.assertEqual(f.read(), b'{"did":%d,"want_listen":true}' % did)
        self.assertEqual(os.stat(SESSION_FILE).st_mode & 0o777, 0o600)

        keys = self.road.record_keys()
        ids = self.fake.queue("right", "left", "zoom", "home", "f5")
        self.assertEqual(keys.wait_presses(4), pressed("right", "left", "home", "f5"))
        # The unknown command was taken (and skipped) like the others.
        self.wait_acknowledged(ids[-1])
        self.assertEqual(keys.presses(), pressed("right", "left", "home", "f5"))
        self.assertTrue(keys.balanced(), "a key was left held")
        self.assertEqual(tray.status(), STATUS_RECEIVING)
        # Every poll carried the session's token and device.
        for request in self.fake.requests("/command/poll"):
            self.assertEqual(bearer_of(request), "Bearer " + token)
            self.assertEqual(body_of(request)["did"], did)
        screenshot_window(window.id, "road-signed-in.png")

    def test_closed_window_hides_and_receiving_goes_on(self):
        receiver, tray, _ = self.signed_in()
        window = self.road.window(receiver)
        keys = self.road.record_keys()
        shown = self.measure(keys, "up", "down", "up")

        self.road.desktop.request_close(window)
        self.road.wait_mapped(window, False)
        self.assertIsNone(receiver.proc.poll())
        hidden = self.measure(keys, "left", "right", "left", "right")
        self.assertEqual(keys.presses(), pressed("up", "down", "up", "left", "right", "left", "right"))
        self.assertEqual(tray.status(), STATUS_RECEIVING)

        figures = {"key delay shown (s)": shown, "key delay hidden (s)": hidden}
        figures.update(self.poll_spacing())
        self.record_figures("road-hidden-window.json", figures)

    def measure(self, keys, *cmds):
        """Queues the commands one at a time; answers each one's delay from queue to key press."""
        delays = []
        for cmd in cmds:
            count = len(keys.presses()) + 1
            time.sleep(random.uniform(0, 0.6))  # any moment of the receive cycle
            start = time.monotonic()
            self.fake.queue(cmd)
            keys.wait_presses(count)
            delays.append(round(time.monotonic() - start, 3))
        return delays

    def poll_spacing(self):
        """The median time between two command polls over the last few seconds, hidden."""
        since = time.monotonic()
        wait_for(lambda: len([p for p in polls(self.fake) if p[1] > since]) >= 6,
                 what="six polls with the window hidden")
        times = [p[1] for p in polls(self.fake) if p[1] > since]
        return {"poll spacing hidden, median (s)": round(statistics.median(b - a for a, b in zip(times, times[1:])), 3)}

    def record_figures(self, name, figures):
        os.makedirs(road.ARTIFACTS, exist_ok=True)
        with open(os.path.join(road.ARTIFACTS, name), "w") as f:
            json.dump(figures, f, ensure_ascii=False, indent=1)
        print(name, figures)

    def test_restart_resumes_from_last_id_zero_and_presses_no_key_twice(self):
        receiver, tray, token = self.signed_in()
        keys = self.road.record_keys()
        ids = self.fake.queue("right", "left", "home")
        keys.wait_presses(3)
        self.wait_acknowledged(ids[-1])
        self.quit(receiver, tray)

        after = self.fake.last_seq()
        again = self.road.start()
        window = self.road.window(again)
        self.road.wait_mapped(window)
        first = self.fake.wait_request("/command/poll", after=after)
        self.assertEqual(body_of(first)["last_id"], 0)
        self.assertEqual(bearer_of(first), "Bearer " + token)
        # The window that showed may have taken the focus: give it back to the recorder.
        keys.refocus()
        more = self.fake.queue("end", "f5")
        self.assertEqual(keys.wait_presses(5), pressed("right", "left", "home", "end", "f5"))
        self.wait_acknowledged(more[-1])
        self.assertEqual(len(keys.presses()), 5)

    def test_session_gone_on_the_command_poll_signs_out(self):
        receiver, tray, _ = self.signed_in()
        self.fake.fault("/command/poll", code=401, msg="登录已失效，请重新登录")
        tray.wait_status(STATUS_SIGNED_OUT)
        self.assertFalse(tray.entry("listen")["enabled"])
        wait_for(lambda: not os.path.exists(SESSION_FILE), what="the saved session deleted")
        self.assertIsNone(keyring_token())
        # No more requests under the old session: the loop has ended.
        count = len(self.fake.log())
        time.sleep(3)  # longer than a cycle's pause and the first back-off
        self.assertEqual(len(self.fake.log()), count)
        self.assertIsNotNone(wide_button(self.road.window(receiver).id), "the sign-in button is back")

    def test_sign_out_button_sends_the_old_token_to_logout(self):
        receiver, tray, token = self.signed_in()
        window = self.road.window(receiver)
        point = wait_for(lambda: logout_button(window.id), what="the sign-out button")
        after = self.fake.last_seq()
        click_at(window.id, point)
        logout = self.fake.wait_request("/auth/logout", after=after)
        self.assertEqual(bearer_of(logout), "Bearer " + token)
        self.assertEqual(body_of(logout), {})
        tray.wait_status(STATUS_SIGNED_OUT)
        wait_for(lambda: not os.path.exists(SESSION_FILE), what="the saved session deleted")
        self.assertIsNone(keyring_token())
        self.assertNotIn(token, self.fake.state()["sessions"])

    def test_a_display_without_xtest_says_so_and_does_not_receive(self):
        receiver, tray, token = self.signed_in()
        self.quit(receiver, tray)

        with XServerWithoutXTest() as x:
            after = self.fake.last_seq()
            again = self.road.start(env={"DISPLAY": x.display})
            tray = Tray(again)
            # The saved session wants receiving; the page says why it cannot, in Linux's terms.
            tray.wait_status("无法模拟按键")
            self.assertEqual(tray.entry("listen")["label"], "开始接收")
            self.fake.wait_request("/device/heartbeat", lambda r: bearer_of(r) == "Bearer " + token, after=after)
            self.assertEqual([r for r in self.fake.requests("/command/poll") if r["seq"] > after], [])
            x.screenshot("road-no-xtest.png")
            tray.choose("quit")
            self.assertEqual(again.wait_exit(), 0)

    def test_started_at_login_stays_hidden_and_resumes_receiving(self):
        receiver, tray, token = self.signed_in()
        self.quit(receiver, tray)

        keys = self.road.record_keys()
        after = self.fake.last_seq()
        hidden = self.road.start("--autostart")
        Tray(hidden).wait_status(STATUS_RECEIVING)
        poll = self.fake.wait_request("/command/poll", after=after)
        self.assertEqual(bearer_of(poll), "Bearer " + token)
        self.fake.queue("right", "play_current", "keynote")
        self.assertEqual(keys.wait_presses(3), pressed("right", "play_current", "keynote"))
        window = self.road.desktop.find_window(pid=hidden.proc.pid)
        self.assertTrue(window is None or not self.road.desktop.is_mapped(window))


if __name__ == "__main__":
    unittest.main(verbosity=2)
