"""The whole receiver and the keyring. Locked, as at a login that did not unlock it: the keyring's
own unlock prompt (gcr-prompter) shows on the display, at start and at sign-out, and the receiver
keeps answering until the user unlocks or dismisses it. Restarted: a new daemon takes over while
the receiver runs. Runs inside tests/e2e/session.sh (see road.py)."""

import os
import signal
import subprocess
import unittest

import road
from limits import HANG
from road import (SESSION_FILE, STATUS_PAUSED, STATUS_RECEIVING, STATUS_SIGNED_OUT, Tray, bearer_of, click_at,
                  keyring_token, logout_button, wait_for, wide_button)

PROMPT = "Unlock Login Keyring"  # the prompter's window title
PASSWORD = "test-pw"  # session.sh unlocks the keyring with it
LOGIN = "/org/freedesktop/secrets/collection/login"
SECRETS = "org.freedesktop.secrets"
IDENTIFIER = road.IDENTIFIER


def gdbus(dest, path, method, *args):
    return subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method,
                           *args], capture_output=True, text=True, check=True, timeout=HANG).stdout


def lock_keyring():
    gdbus("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
          "['%s']" % LOGIN)
    assert keyring_locked()


def keyring_locked():
    return "true" in gdbus("org.freedesktop.secrets", LOGIN, "org.freedesktop.DBus.Properties.Get",
                           "org.freedesktop.Secret.Collection", "Locked")


def secrets_owned():
    t = road.tray()
    return t.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                  t.GLib.Variant("(s)", (SECRETS,)), "(b)")[0]


def token_items():
    """The paths of the token's items in the keyring: (unlocked, locked)."""
    t = road.tray()
    return t.call(SECRETS, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                  "SearchItems", t.GLib.Variant("(a{ss})", ({"service": IDENTIFIER, "account": "session-token"},)),
                  "(aoao)")


def prompt_windows():
    found = subprocess.run(["xdotool", "search", "--name", PROMPT], capture_output=True, text=True, timeout=HANG)
    return found.stdout.split()


def wait_prompt(timeout=HANG):
    """The prompt's window, once it shows."""
    return wait_for(lambda: (prompt_windows() or [None])[-1], timeout, interval=0.1, what="the unlock prompt")


def wait_prompt_gone(timeout=HANG):
    wait_for(lambda: not prompt_windows(), timeout, interval=0.1, what="the unlock prompt to close")


def answer_prompt(window, *keys, text=None, check=True):
    """Types into the prompt as the user does: the password, then the keys."""
    subprocess.run(["xdotool", "windowfocus", "--sync", window], check=check, timeout=HANG)
    if text is not None:
        subprocess.run(["xdotool", "type", "--delay", "20", text], check=check, timeout=HANG)
    subprocess.run(["xdotool", "key", *keys], check=check, timeout=HANG)


def dismiss_prompts(until=None, what="every unlock prompt dismissed"):
    """Presses Escape in every unlock prompt, again as long as one is up (a prompt that is still
    coming up, or one that the keyring shows anew, may miss the first), or until `until` holds:
    a prompt the keyring had queued behind a dismissed one may come up after it."""
    def done():
        windows = prompt_windows()
        for window in windows:
            answer_prompt(window, "Escape", check=False)  # it may be gone already
        return until() if until else not windows
    return wait_for(done, interval=0.5, what=what)


class LockedKeyring(road.RoadTest):
    @classmethod
    def setUpClass(cls):
        # The bus starts the prompter on demand; it must find the test's display.
        gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.UpdateActivationEnvironment",
              "{'DISPLAY': '%s'}" % os.environ["DISPLAY"])

    def tearDown(self):
        super().tearDown()
        # Leaves the keyring unlocked for the next test: a lookup brings up the prompt.
        dismiss_prompts()
        if keyring_locked():
            lookup = subprocess.Popen(["secret-tool", "lookup", "service", IDENTIFIER, "account", "session-token"],
                                      stdout=subprocess.DEVNULL)
            answer_prompt(wait_prompt(), "Return", text=PASSWORD)
            lookup.wait(timeout=HANG)
        self.assertFalse(keyring_locked())

    def signed_in_then_locked(self):
        """Signs in, quits and locks the keyring: the next start finds the token behind the lock.
        Answers the session's token."""
        receiver = self.road.start()
        token = self.road.sign_in(receiver)
        Tray(receiver).choose("quit")
        receiver.wait_exit()
        lock_keyring()
        return token

    def started_behind_the_prompt(self):
        """Starts the receiver, waits for the keyring's prompt, and shows that the window and the
        tray answer while the prompt is up and the page still waits for its session."""
        after = self.fake.last_seq()
        receiver = self.road.start()
        prompt = wait_prompt()
        window = self.road.window(receiver)
        self.road.wait_mapped(window)
        tray = Tray(receiver)  # the tray item registers and its menu answers
        self.assertEqual(tray.status(), STATUS_SIGNED_OUT)
        tray.choose("open")
        self.assertEqual(prompt_windows(), [prompt], "the prompt went away before the user answered it")
        self.assertIsNone(wide_button(window.id), "the page showed a view before its session was loaded")
        self.assertEqual([r for r in self.fake.log() if r["seq"] > after], [])
        return receiver, tray, window, prompt

    def test_unlocking_at_the_prompt_restores_the_session(self):
        token = self.signed_in_then_locked()
        receiver, tray, _, prompt = self.started_behind_the_prompt()

        answer_prompt(prompt, "Return", text=PASSWORD)
        wait_prompt_gone()
        self.fake.wait_request("/command/poll", lambda r: bearer_of(r) == "Bearer " + token, timeout=HANG)
        tray.wait_status(STATUS_RECEIVING)
        self.assertIsNone(receiver.proc.poll())

    def signed_in_then_signed_out_locked(self):
        """Signs in, locks the keyring while the receiver runs, and presses "退出登录": the page
        signs out at once, and removing the token brings up the keyring's prompt."""
        receiver = self.road.start()
        token = self.road.sign_in(receiver)
        tray = Tray(receiver)
        lock_keyring()
        window = self.road.window(receiver)
        click_at(window.id, wait_for(lambda: logout_button(window.id), what="the sign-out button"))
        prompt = wait_prompt()
        tray.wait_status(STATUS_SIGNED_OUT)
        # The saved session goes once the keyring has answered.
        self.assertTrue(os.path.exists(SESSION_FILE))
        self.assertEqual(token_items()[0], [])
        self.assertEqual(len(token_items()[1]), 1)
        return receiver, token, prompt

    def test_sign_out_asks_to_unlock_and_unlocking_removes_the_token(self):
        receiver, _, prompt = self.signed_in_then_signed_out_locked()
        answer_prompt(prompt, "Return", text=PASSWORD)
        wait_prompt_gone()
        wait_for(lambda: not os.path.exists(SESSION_FILE), what="the saved session deleted")
        self.assertEqual(token_items(), ([], []))
        self.assertIsNone(receiver.proc.poll())

    def test_sign_out_with_the_prompt_dismissed_leaves_the_token_and_the_next_start_signed_out(self):
        receiver, _, _ = self.signed_in_then_signed_out_locked()
        dismiss_prompts()
        # The saved session is deleted all the same; the token stays behind the lock.
        wait_for(lambda: not os.path.exists(SESSION_FILE), what="the saved session deleted")
        self.assertEqual(token_items()[0], [])
        self.assertEqual(len(token_items()[1]), 1)
        self.assertTrue(keyring_locked())
        tray = Tray(receiver)
        tray.choose("quit")
        self.assertEqual(receiver.wait_exit(timeout=HANG), 0)

        # Without its saved session the token is not looked for: the next start is signed out
        # and asks nothing.
        receiver = self.road.start()
        window = self.road.window(receiver)
        self.road.wait_mapped(window)
        wait_for(lambda: wide_button(window.id), interval=0.2, what="the sign-in button")
        Tray(receiver).wait_status(STATUS_SIGNED_OUT)
        self.assertEqual(prompt_windows(), [])

    def test_quit_works_behind_the_prompt_and_dismissing_it_reads_as_signed_out(self):
        self.signed_in_then_locked()
        receiver, tray, _, _ = self.started_behind_the_prompt()
        tray.choose("quit")
        self.assertEqual(receiver.wait_exit(timeout=HANG), 0)

        after = self.fake.last_seq()
        # The prompt of the receiver that quit may still be up; the next start asks again.
        dismiss_prompts()
        receiver, tray, window, _ = self.started_behind_the_prompt()
        # The page starts signed out: its sign-in button shows and nothing is sent to the service.
        dismiss_prompts(until=lambda: wide_button(window.id), what="the sign-in button")
        self.assertEqual(tray.status(), STATUS_SIGNED_OUT)
        self.assertEqual([r["path"] for r in self.fake.log() if r["seq"] > after], [])
        self.assertTrue(keyring_locked())
        self.assertIsNone(receiver.proc.poll())

    def test_a_daemon_replaced_behind_the_prompt_leaves_a_signed_out_page_that_signs_in(self):
        self.signed_in_then_locked()
        receiver, tray, window, _ = self.started_behind_the_prompt()
        # A new daemon takes the keyring from the one that shows the prompt, unlocked.
        subprocess.run(["gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"], input=PASSWORD,
                       text=True, stdout=subprocess.DEVNULL, check=True, timeout=HANG)
        wait_for(lambda: wide_button(window.id), interval=0.2, what="the sign-in button")
        self.assertEqual(tray.status(), STATUS_SIGNED_OUT)

        token = self.road.sign_in(receiver)
        tray.wait_status(STATUS_RECEIVING)
        self.assertEqual(keyring_token(), token)


class RestartedKeyring(road.RoadTest):
    def test_a_pause_after_the_keyring_daemon_was_replaced_is_saved(self):
        receiver = self.road.start()
        token = self.road.sign_in(receiver)
        tray = Tray(receiver)
        tray.wait_status(STATUS_RECEIVING)

        # The daemon ends as in a crash, and a new one takes the keyring, unlocked.
        daemon = road.owner_pid(SECRETS)
        os.kill(daemon, signal.SIGKILL)
        wait_for(lambda: not secrets_owned(), what="the killed daemon's name released")
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=PASSWORD, text=True,
                       stdout=subprocess.DEVNULL, check=True, timeout=HANG)
        wait_for(secrets_owned, what="the new daemon on the bus")
        self.assertNotEqual(road.owner_pid(SECRETS), daemon)
        self.assertEqual(keyring_token(), token)

        tray.choose("listen")
        tray.wait_status(STATUS_PAUSED)
        wait_for(lambda: self.road.session_record()["want_listen"] is False, what="want_listen saved as false")
        self.assertEqual(keyring_token(), token)


if __name__ == "__main__":
    unittest.main(verbosity=2)
