"""The real receiver's shell on an X display: its window, the page under its policy, the script
bridge, the single instance and the stops at start-up. Runs inside tests/e2e/session.sh with
QV_PROBE set to the probe build of the receiver."""

import fcntl
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from Xlib import X

import xdnd
from desktop import Desktop, Receiver, screenshot, wait_for
from limits import HANG

PROBE = os.environ["QV_PROBE"]
DATA_DIR = os.path.join(os.environ["XDG_DATA_HOME"], "cn.morvek.vantrelix.receiver")
MISSING_KEY = "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"

# A page of another origin that looks for the bridge and calls the host's channel directly.
FOREIGN_PAGE = b"""<!doctype html><meta charset="utf-8"><title>foreign</title><script>
const report = (name, value) => console.log('FOREIGN ' + name + ' ' + JSON.stringify(value));
report('bridge', typeof window.__QUORVANE__);
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvane;
report('channel', typeof channel);
channel.postMessage({ cmd: 'load_session', args: {} }).then(
  (value) => report('answer', { ok: true, value: value === undefined ? null : value }),
  (error) => report('answer', { ok: false, error: String(error && error.message) }));
</script>"""


class CountingServer:
    """A loopback HTTP server that counts what reaches it."""

    def __init__(self):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.requests.append(self.path)
                body = FOREIGN_PAGE if self.path == "/foreign.html" else b""
                self.send_response(200)
                self.send_header("Access-Control-Allow-Origin", "*")
                if body:
                    self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()


def probe_findings(receiver):
    receiver.wait_for_output("CONSOLE LOG PROBE done")
    findings = {}
    for line in receiver.output():
        # The web view writes "<source>:<line>:<column>: CONSOLE LOG <message>".
        _, marker, finding = line.partition("CONSOLE LOG PROBE ")
        if marker:
            name, _, value = finding.partition(" {") if finding.startswith("command ") else finding.partition(" ")
            value = "{" + value if finding.startswith("command ") else value
            findings[name] = json.loads(value)
    return findings


class Shell(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.server = CountingServer()
        os.makedirs(DATA_DIR, exist_ok=True)
        with open(os.path.join(DATA_DIR, "session.json"), "w") as f:
            json.dump(self.session(), f)
        self.receivers = []

    def session(self):
        # The port of the loopback server, and members out of byte order for the answers' order.
        return {"port": self.server.port, "nested": {"zeta": 1, "alpha": 2, "Mid": 3}, "b": True}

    def tearDown(self):
        for r in self.receivers:
            r.stop()
        self.server.close()
        self.desktop.close()

    def start(self, *args, env=None):
        r = Receiver(PROBE, *args, env=env)
        self.receivers.append(r)
        return r

    def test_page_runs_under_its_policy_and_reaches_the_host_only_through_the_bridge(self):
        found = probe_findings(self.start())
        self.assertIs(found["inline-script-ran"], False)
        self.assertIs(found["bridge-frozen"], True)
        self.assertEqual(found["fetch"]["ok"], False)
        self.assertIs(found["remote-image"], False)
        self.assertIs(found["data-image"], True)
        self.assertEqual(self.server.requests, [])
        self.assertIs(found["listen"]["ok"], True)
        self.assertEqual(found["event-delivered"], [{"n": 1}])
        self.assertEqual(found["window-close"],
                         {"ok": False, "error": "Command plugin:window|close not allowed by ACL", "type": "string"})
        self.assertEqual(found["unknown-command"],
                         {"ok": False, "error": "Command no_such_command not found", "type": "string"})
        takes = {"api": "path", "tray_state": "text", "save_session": "session", "login_qr_svg": "content",
                 "input_permission": "prompt", "presentation_key": "command", "set_autostart": "enabled"}
        for cmd, key in takes.items():
            self.assertEqual(found["command " + cmd],
                             {"ok": False, "error": MISSING_KEY.format(cmd=cmd, key=key), "type": "string"}, cmd)
        self.assertEqual(found["command load_session"], {"ok": True, "value": self.session()})
        self.assertEqual(found["command input_backend"], {"ok": True, "value": "native"})
        self.assertEqual(found["command input_problem"], {"ok": True, "value": None})
        self.assertEqual(found["command autostart_enabled"], {"ok": True, "value": False})
        for cmd in ("device_id", "system_info", "open_site", "open_accessibility_settings"):
            self.assertIs(found["command " + cmd]["ok"], True, cmd)

    def test_answers_keep_the_hosts_member_order(self):
        found = probe_findings(self.start())
        self.assertEqual(found["answer-keys"], {"system_info": ["autostarted", "hostname", "os", "version"],
                                                "session": ["b", "nested", "port"],
                                                "nested": ["Mid", "alpha", "zeta"]})

    def test_window_is_shown_centred_at_its_fixed_size_and_closing_hides_it(self):
        r = self.start()
        window = self.desktop.wait_window(pid=r.proc.pid)
        wait_for(lambda: self.desktop.is_mapped(window), what="window mapped")
        probe_findings(r)
        screenshot("shell-window.png")
        width, height = self.desktop.screen_size()
        self.assertEqual(self.desktop.geometry(window), ((width - 420) // 2, (height - 600) // 2, 420, 600))
        hints = window.get_wm_normal_hints()
        self.assertEqual((hints.min_width, hints.min_height, hints.max_width, hints.max_height), (420, 600, 420, 600))

        self.desktop.request_close(window)
        r.wait_for_output("CONSOLE LOG PROBE hidden-to-tray null")
        wait_for(lambda: not self.desktop.is_mapped(window), what="window hidden")
        self.assertIsNone(r.proc.poll())

        # A second start hands over and ends; the running copy shows its window again.
        second = subprocess.run([PROBE, "--autostart"], timeout=HANG, capture_output=True)
        self.assertEqual(second.returncode, 0)
        wait_for(lambda: self.desktop.is_mapped(window), what="window shown again")

    def test_autostart_keeps_the_window_hidden_but_the_page_runs(self):
        r = self.start("--autostart")
        probe_findings(r)  # the page ran in the hidden window
        window = self.desktop.wait_window(pid=r.proc.pid)
        self.assertFalse(self.desktop.is_mapped(window))

    def save_session(self, **record):
        with open(os.path.join(DATA_DIR, "session.json"), "w") as f:
            json.dump(dict(record, port=self.server.port), f)

    def test_page_that_tries_to_leave_stays_and_nothing_leaves_for_the_address(self):
        self.save_session(leave=True)
        r = self.start()
        stayed = json.loads(r.wait_for_output("CONSOLE LOG PROBE stayed", timeout=HANG).partition(" stayed ")[2])
        self.assertTrue(stayed.startswith("quorvane://localhost/"), stayed)
        self.assertEqual(self.server.requests, [])

    def test_foreign_page_gets_neither_the_bridge_nor_an_answer(self):
        r = self.start(env={"QV_PROBE_PAGE": "http://127.0.0.1:%d/foreign.html" % self.server.port})
        r.wait_for_output("CONSOLE LOG FOREIGN answer", timeout=HANG)
        found = {}
        for line in r.output():
            _, marker, finding = line.partition("CONSOLE LOG FOREIGN ")
            if marker:
                name, _, value = finding.partition(" ")
                found[name] = json.loads(value)
        self.assertEqual(found["bridge"], "undefined")
        self.assertEqual(found["channel"], "object")  # the channel is there; the host refuses the sender
        self.assertEqual(found["answer"], {"ok": False, "error": "Command not allowed from this page"})

    def test_drops_on_the_window_leave_the_page_in_place(self):
        r = self.start()
        window = self.desktop.wait_window(pid=r.proc.pid)
        wait_for(lambda: self.desktop.is_mapped(window), what="window mapped")
        probe_findings(r)
        dropped = ["file:///etc/os-release", "http://127.0.0.1:%d/dropped" % self.server.port]
        for count, uri in enumerate(dropped, start=1):
            with self.subTest(uri=uri):
                x, y, width, height = self.desktop.geometry(window)
                outcome = xdnd.drop(window.id, x + width // 2, y + height // 2, [uri])
                self.assertIn(outcome, ("refused", "not a drop target"))
                # The probe page is still there: it hears of the window's closing.
                self.desktop.request_close(window)
                wait_for(lambda: sum("CONSOLE LOG PROBE hidden-to-tray" in l for l in r.output()) == count,
                         what="the probe page's report after a drop")
                subprocess.run([PROBE, "--autostart"], timeout=HANG, capture_output=True, check=True)
                wait_for(lambda: self.desktop.is_mapped(window), what="window shown again")
        self.assertEqual(self.server.requests, [])

    def test_right_click_shows_no_menu(self):
        r = self.start()
        window = self.desktop.wait_window(pid=r.proc.pid)
        wait_for(lambda: self.desktop.is_mapped(window), what="window mapped")
        probe_findings(r)
        before = self.mapped_windows()
        subprocess.run(["xdotool", "mousemove", "--window", str(window.id), "30", "20", "click", "3"], check=True)
        r.wait_for_output("CONSOLE LOG PROBE contextmenu 2")
        time.sleep(1.5)  # a menu opens within a few milliseconds of the page's event
        self.assertEqual(self.mapped_windows() - before, set())

    def mapped_windows(self):
        return {w.id for w in self.desktop.root.query_tree().children
                if w.get_attributes().map_state == X.IsViewable}

    def test_control_q_quits_with_status_zero(self):
        r = self.start()
        window = self.desktop.wait_window(pid=r.proc.pid)
        wait_for(lambda: self.desktop.is_mapped(window), what="window mapped")
        probe_findings(r)
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window.id)], check=True, timeout=HANG)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True, timeout=HANG)
        self.assertEqual(r.wait_exit(), 0)


class StartupStops(unittest.TestCase):
    def run_probe(self, env):
        return subprocess.run([PROBE], env={**os.environ, **env}, capture_output=True, text=True, timeout=HANG)

    def test_each_stop_writes_its_message_and_ends_with_101(self):
        # A runtime folder where something that takes no messages holds the single-instance lock.
        held = tempfile.mkdtemp(dir=os.environ["TMPDIR"])
        self.addCleanup(shutil.rmtree, held)
        lock = open(os.path.join(held, "cn_morvek_vantrelix_receiver_si.lock"), "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        cases = [
            ({"QV_PROBE_FAIL": "http-client"}, "HTTP client"),
            ({"QV_PROBE_FAIL": "config-thread"}, "unable to create thread with 8MiB stack"),
            ({"QV_PROBE_FAIL": "config"}, "building the compiled-in configuration failed"),
            ({"XDG_RUNTIME_DIR": held}, "A running copy holds the single-instance lock but takes no messages"),
            # The display is named: the session's own X server is the only one its namespace reaches.
            ({"DISPLAY": ""}, "start receiver: Cannot open display: DISPLAY is not set\n"),
            ({"DISPLAY": ":77"}, "start receiver: Cannot open display: :77\n"),
            ({"QV_PROBE_FAIL": "tray"}, "Failed to setup app: "),
        ]
        for env, message in cases:
            with self.subTest(message=message):
                done = self.run_probe(env)
                self.assertEqual(done.returncode, 101)
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
