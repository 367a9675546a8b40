"""The whole receiver under faults: a service that misbehaves at random while commands are
queued, an outage long enough to reach the longest back-off, a process killed at random while
receiving is switched on and off, and where the session's token must never appear.
Runs inside tests/e2e/session.sh (see road.py). QV_SEED fixes the random choices."""

import json
import os
import random
import signal
import time
import unittest

import road
from limits import HANG
from road import (KEYS, SESSION_FILE, STATUS_PAUSED, STATUS_RECEIVING, STATUS_RECONNECTING, TMP, Tray, body_of,
                  click_at, keyring_token, polls, wait_for, wide_button)

SEED = int(os.environ.get("QV_SEED") or random.randrange(1 << 32))

# Each way the service misbehaves, as a fault of the fake service.
FAILING = {
    "5xx status": {"status": 503, "body": "busy"},
    "envelope 500": {"code": 500, "msg": "服务器错误"},
    "empty body": {"body": ""},
    "not JSON": {"body": "<html>bad gateway</html>"},
    # Were the text after the value accepted, the bait command would be pressed as Escape.
    "trailing text": {"body": '{"code":200,"msg":"ok","data":{"cmds":[{"id":1000000,"cmd":"escape"}]}} more'},
    "stall after head": {"stall_body": 1.5},
    "closed connection": {"close": True},
}
SLOW = {"delay before head": {"delay_head": 1.5}}  # slow, but answered
LONGEST_FAULT = 1.5
BACKOFF = [2, 4, 8, 16, 30]  # seconds after the 1st to 5th failure in a row
SLACK = 1.0
SIMPLE_KEYS = ["right", "left", "up", "down", "home", "end"]


class Faults(road.RoadTest):
    @classmethod
    def setUpClass(cls):
        print("QV_SEED=%d" % SEED, flush=True)

    def setUp(self):
        super().setUp()
        self.rng = random.Random(SEED)

    def signed_in(self):
        receiver = self.road.start()
        tray = Tray(receiver)
        token = self.road.sign_in(receiver)
        tray.wait_status(STATUS_RECEIVING)
        return receiver, tray, token

    # ------------------------------------------------------------------ the soak

    def test_soak_with_random_faults_then_an_outage(self):
        receiver, tray, _ = self.signed_in()
        keys = self.road.record_keys()
        queued = []  # key commands in the order of their ids

        def queue_some():
            cmds = [self.rng.choice(SIMPLE_KEYS) for _ in range(self.rng.randint(1, 3))]
            self.fake.queue(*cmds)
            queued.extend(cmds)

        # 1. Every kind of fault once, in a random order, each on a request picked at random (never
        # two in a row), while commands keep coming.
        modes = dict(FAILING, **SLOW)
        plan = self.rng.sample(sorted(modes), len(modes))
        added = 0
        seen = self.fake.last_seq()
        next_queue = time.monotonic()
        end = time.monotonic() + 4 * HANG
        while plan and time.monotonic() < end:
            if time.monotonic() >= next_queue:
                queue_some()
                next_queue = time.monotonic() + self.rng.uniform(0.3, 2.0)
            log = self.fake.log()
            if log and log[-1]["seq"] > seen and "fault" not in log[-1] and len(self.faulted()) == added:
                seen = log[-1]["seq"]
                if self.rng.random() < 0.4:
                    self.fake.fault("*", **modes[plan.pop()])
                    added += 1
            time.sleep(0.05)
        self.assertEqual(plan, [], "the soak ran out of time")
        wait_for(lambda: len(self.faulted()) == added, what="the last fault applied")

        # Every command taken arrives once the faults stop; a poll that succeeds after the last
        # fault starts the count of failures in a row from 0 again.
        last = len(queued)
        keys.wait_presses(last)
        self.fake.wait_request("/command/poll", lambda r: body_of(r)["last_id"] == last and "fault" not in r,
                               after=self.faulted()[-1]["seq"])

        # 2. An outage: five failures in a row, each answered with the next longer back-off.
        outage = self.rng.sample(sorted(FAILING), 5)
        for mode in outage:
            self.fake.fault("*", **FAILING[mode])
        tray.wait_status(STATUS_RECONNECTING)
        queue_some()  # arrives once the service is back
        wait_for(lambda: len(self.faulted()) == added + 5, what="the outage's faults applied")
        outage_requests = self.faulted()[-5:]
        back = self.first_request_after(outage_requests[-1]["seq"])
        keys.wait_presses(len(queued))
        tray.wait_status(STATUS_RECEIVING)

        self.assertEqual(keys.presses(), [KEYS[c] for c in queued], "seed %d" % SEED)
        self.assertTrue(keys.balanced())
        self.assertIsNone(receiver.proc.poll())

        # The last_id of the polls only grows, up to the last command.
        last_ids = [p[2] for p in polls(self.fake)]
        self.assertEqual(last_ids, sorted(last_ids))
        self.fake.wait_request("/command/poll", lambda r: body_of(r)["last_id"] == len(queued))

        # The outage's requests followed one another at 2, 4, 8, 16 and 30 s (after the time
        # that the fault itself took).
        times = [r["time"] for r in outage_requests] + [back["time"]]
        gaps = [round(b - a, 3) for a, b in zip(times, times[1:])]
        for gap, wait, request in zip(gaps, BACKOFF, outage_requests):
            took = request["fault"].get("stall_body", 0)
            self.assertTrue(wait - 0.05 <= gap - took <= wait + SLACK, "back-off gaps %r, seed %d" % (gaps, SEED))
        # No pause between two requests was longer than the longest back-off.
        all_times = [r["time"] for r in self.fake.log()]
        longest = max(b - a for a, b in zip(all_times, all_times[1:]))
        self.assertLessEqual(longest, BACKOFF[-1] + LONGEST_FAULT + SLACK)
        print("faults: %d random, outage %s; back-off gaps %s; longest pause %.3f s" % (added, outage, gaps, longest))

    def faulted(self):
        """The logged requests that a fault was applied to."""
        return [r for r in self.fake.log() if "fault" in r]

    def first_request_after(self, seq, timeout=HANG):
        def found():
            return next((r for r in self.fake.log() if r["seq"] > seq), None)
        return wait_for(found, timeout, interval=0.1, what="a request after the outage")

    # ------------------------------------------------------------------ killed at random

    def test_killed_at_random_while_toggling_leaves_a_whole_session_file(self):
        receiver, tray, token = self.signed_in()
        window = self.road.window(receiver)
        did = body_of(self.fake.requests("/command/poll")[-1])["did"]
        # "#listen" keeps its place whether it reads start or pause.
        listen = wait_for(lambda: wide_button(window.id), what="the receive button")

        for round_ in range(6):
            if round_:
                receiver = self.road.start()
                tray = Tray(receiver)
                window = self.road.window(receiver)
                self.road.wait_mapped(window)
                wait_for(lambda: tray.status() in (STATUS_RECEIVING, STATUS_PAUSED), what="the session restored")
            stop = time.monotonic() + self.rng.uniform(0.2, 2.0)
            while time.monotonic() < stop:
                if self.rng.random() < 0.5:
                    tray.choose("listen")
                else:
                    click_at(window.id, listen)
                time.sleep(self.rng.uniform(0, 0.05))
            os.kill(receiver.proc.pid, signal.SIGKILL)
            receiver.wait_exit()

            with self.subTest(round=round_):
                with open(SESSION_FILE) as f:
                    record = json.load(f)
                self.assertEqual(sorted(record), ["did", "want_listen"])
                self.assertEqual(record["did"], did)
                self.assertIsInstance(record["want_listen"], bool)
                self.assertEqual(keyring_token(), token)

    # ------------------------------------------------------------------ the web process dies

    def test_page_comes_back_after_every_death_of_its_web_process(self):
        receiver, tray, _ = self.signed_in()
        pid = receiver.proc.pid
        keys = self.road.record_keys()
        queued = []

        def queue(cmd):
            (taken,) = self.fake.queue(cmd)
            queued.append(KEYS[cmd])
            return taken

        def receives(taken):
            """The page presses what was queued, says so in the tray, and acknowledges the last
            command (one pressed but not acknowledged is handed out again to the next page)."""
            self.assertEqual(keys.wait_presses(len(queued)), queued)
            tray.wait_status(STATUS_RECEIVING)
            self.assertTrue(tray.entry("listen")["enabled"])
            self.fake.wait_request("/command/poll", lambda r: body_of(r)["last_id"] == taken)

        def three_deaths():
            """Kills the page's web process, then the two that replace it, each as soon as it has
            told the receiver its process id; answers the last one killed."""
            (old,) = web_processes(pid)
            os.kill(old, signal.SIGKILL)
            for _ in range(2):
                old = new_web_process(pid, old)
                wait_for(lambda: reported_its_id(old), interval=0.002, what="the web process's id reported")
                os.kill(old, signal.SIGKILL)
            return old

        def without_page():
            """Once no page runs, the tray says that nothing is received and offers no receive
            toggle that cannot work."""
            wait_for(lambda: not web_processes(pid), what="the web process gone")
            tray.wait_status(STATUS_RECONNECTING)
            listen = tray.entry("listen")
            self.assertEqual((listen["label"], listen["enabled"]), ("开始接收", False))

        # Three deaths within the minute: the page is loaded again each time and receives.
        first_kill = time.monotonic()
        new_web_process(pid, three_deaths())
        receives(queue("right"))

        # A fourth: no page until a minute after the first reload, then the page comes back and
        # receives what was queued meanwhile.
        (old,) = web_processes(pid)
        os.kill(old, signal.SIGKILL)
        without_page()
        taken = queue("left")
        new_web_process(pid, old, timeout=60 + HANG)
        self.assertGreaterEqual(time.monotonic() - first_kill, 60, "the page came back before the minute")
        receives(taken)

        # Three more deaths spend the budget again (the next load is due a minute after the last
        # one, so not before first_kill + 120 s). A second start shows the window and loads the
        # page at once rather than putting a dead page in front.
        old = three_deaths()
        without_page()
        taken = queue("up")
        self.assertEqual(self.road.start().wait_exit(), 0)
        new_web_process(pid, old)
        self.assertLess(time.monotonic() - first_kill, 120, "the page came back only when the budget allowed")
        receives(taken)
        self.assertIsNone(receiver.proc.poll())

    # ------------------------------------------------------------------ where the token is not

    def test_the_token_is_in_no_file_argument_or_environment(self):
        receiver, tray, token = self.signed_in()
        # A toggle saves the session again after the sign-in.
        tray.choose("listen")
        tray.wait_status(STATUS_PAUSED)
        tray.choose("listen")
        tray.wait_status(STATUS_RECEIVING)
        secret = token.encode()

        processes = [receiver.proc.pid] + descendants(receiver.proc.pid)
        self.assertGreaterEqual(len(processes), 3, "the web view's processes were not found")
        for pid in processes:
            for part in ("cmdline", "environ"):
                with open("/proc/%d/%s" % (pid, part), "rb") as f:
                    self.assertNotIn(secret, f.read(), "/proc/%d/%s" % (pid, part))

        scanned = []
        for top in {os.environ["XDG_DATA_HOME"], os.environ["XDG_CONFIG_HOME"], os.environ["HOME"], TMP}:
            for folder, _, files in os.walk(top):
                for name in files:
                    path = os.path.join(folder, name)
                    try:
                        with open(path, "rb") as f:
                            content = f.read()
                    except OSError:
                        continue  # sockets and the like
                    scanned.append(path)
                    self.assertNotIn(secret, content, path)
        self.assertIn(SESSION_FILE, scanned)


def web_processes(pid):
    """The process ids of the live web processes under pid (the web view's page runs in one)."""
    found = []
    for child in descendants(pid):
        try:
            with open("/proc/%d/stat" % child) as f:
                name, _, rest = f.read().partition(") ")
        except OSError:
            continue
        if name.endswith("(WebKitWebProces") and not rest.startswith("Z"):
            found.append(child)
    return found


def new_web_process(pid, old, timeout=HANG):
    """The web process that replaces old under pid, once it has started."""
    found = wait_for(lambda: [p for p in web_processes(pid) if p != old], timeout, interval=0.01,
                     what="a web process in place of %d" % old)
    return found[0]


def reported_its_id(web_process):
    """Whether a web process has sent its process id to the receiver, over the socket named by its
    third argument, which it closes then. The receiver's WebKit ends the receiver when the web process
    dies before that (it takes that for a broken installation); from then on any death is survivable."""
    try:
        with open("/proc/%d/cmdline" % web_process) as f:
            pid_socket = f.read().split("\0")[3]
        return not os.path.exists("/proc/%d/fd/%s" % (web_process, pid_socket))
    except (OSError, IndexError):
        return True  # already gone


def descendants(pid):
    """The process ids of every descendant of pid."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
    found, frontier = [], [pid]
    while frontier:
        children = [p for p, parent in parents.items() if parent in frontier]
        found += children
        frontier = children
    return found


if __name__ == "__main__":
    unittest.main(verbosity=2)
