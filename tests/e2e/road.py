"""What the whole-program tests share: the fake service, the key recorder, the receiver and its
tray, and a person's clicks on the page's buttons.

Runs inside tests/e2e/session.sh with QV_RECEIVER (the receiver built against the fake service at
https://127.0.0.1:QV_SERVICE_PORT, 8443 unless set), QV_KEY_RECORDER, QV_TEST_CA (the folder of the
build's test CA) and QV_REPO (the repository root) set.

The fake service logs each request with its arrival time (`time`, the monotonic clock, comparable
with time.monotonic() here) and the fault applied to it, if any (`fault`).
"""

import json
import os
import random
import select
import subprocess
import shutil
import sys
import unittest
import urllib.request

from desktop import ARTIFACTS, Desktop, Receiver, wait_for
from limits import HANG

REPO = os.environ.get("QV_REPO", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
FAKE_DIR = os.path.join(REPO, "tools", "fake-service")
RECEIVER = os.environ.get("QV_RECEIVER", "")
RECORDER = os.environ.get("QV_KEY_RECORDER", "")
TEST_CA = os.environ.get("QV_TEST_CA", "")
SERVICE_PORT = int(os.environ.get("QV_SERVICE_PORT", "8443"))  # of the test build's service base

IDENTIFIER = "cn.morvek.vantrelix.receiver"
DATA_DIR = os.path.join(os.environ.get("XDG_DATA_HOME", ""), IDENTIFIER)
SESSION_FILE = os.path.join(DATA_DIR, "session.json")
AUTOSTART_FILE = os.path.join(os.environ.get("XDG_CONFIG_HOME", ""), "autostart", "Quorvane.desktop")
TMP = os.environ.get("TMPDIR", "/tmp")

# The page's colours that mark its buttons: the filled primary button and the text button.
BRAND = (0x20, 0x57, 0xA3)
MUTED = (0x6B, 0x7B, 0x92)

# Key commands and what the recorder sees on Linux: (keysym, modifiers held at the press).
KEYS = {
    "up": ("Up", "-"), "down": ("Down", "-"), "left": ("Left", "-"), "right": ("Right", "-"),
    "home": ("Home", "-"), "end": ("End", "-"), "escape": ("Escape", "-"), "f5": ("F5", "-"),
    "play_current": ("F5", "Shift"), "keynote": ("p", "Control+Mod1"),
}

STATUS_SIGNED_OUT = "未登录"
STATUS_RECEIVING = "正在接收"
STATUS_PAUSED = "已暂停"
STATUS_RECONNECTING = "正在重连"

# The tray menu's entries by their place, separators counted.
MENU_PLACES = {"status": 0, "open": 2, "listen": 3, "autostart": 4, "quit": 6}


# ---------------------------------------------------------------- the fake service

class FakeService:
    """The fake service on the test build's port, with its control interface."""

    def __init__(self, tmp_dir):
        port_file = os.path.join(tmp_dir, "fake-ports-%d.json" % random.randrange(1 << 30))
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(FAKE_DIR, "fake_service.py"), "--ca-dir", TEST_CA,
             "--port", str(SERVICE_PORT), "--port-file", port_file],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            info = wait_for(lambda: self._read_ports(port_file), what="the fake service")
        except AssertionError:
            self.stop()
            raise
        self.control = "http://127.0.0.1:%d" % info["control_port"]

    def _read_ports(self, path):
        if self.proc.poll() is not None:
            raise AssertionError("the fake service ended: " + self.proc.stderr.read())
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=HANG)
        self.proc.stderr.close()

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.control + path, data=data, method=method)
        with urllib.request.urlopen(request, timeout=HANG) as reply:
            return json.loads(reply.read())

    def log(self):
        return self._call("GET", "/log")

    def state(self):
        return self._call("GET", "/state")

    def reset(self):
        return self._call("POST", "/reset", {})

    def confirm(self, **request):
        return self._call("POST", "/confirm", request)

    def queue(self, *cmds):
        return self._call("POST", "/commands", {"cmds": list(cmds)})["ids"]

    def fault(self, path="*", **fault):
        return self._call("POST", "/fault", dict(fault, path=path))

    def requests(self, path=None):
        return [r for r in self.log() if path is None or r["path"] == path]

    def wait_request(self, path, predicate=lambda r: True, timeout=HANG, after=0):
        """The first logged request of path with seq > after that satisfies predicate."""
        def found():
            return next((r for r in self.requests(path) if r["seq"] > after and predicate(r)), None)
        return wait_for(found, timeout, interval=0.1, what="a request of " + path)

    def last_seq(self):
        log = self.log()
        return log[-1]["seq"] if log else 0


def body_of(request):
    return json.loads(request["body"])


def bearer_of(request):
    return next((v for k, v in request["headers"] if k.lower() == "authorization"), None)


def polls(fake):
    """The command polls of the log, each as (seq, time, last_id)."""
    return [(r["seq"], r["time"], body_of(r)["last_id"]) for r in fake.requests("/command/poll")]


# ---------------------------------------------------------------- the key recorder

class KeyRecorder:
    """An X client that holds the keyboard focus and reports every key event it gets."""

    def __init__(self):
        self.receiver = Receiver(RECORDER)
        self.receiver.wait_for_output("ready")
        self.window = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True,
                                     check=True, timeout=HANG).stdout.strip()

    def refocus(self):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.window], check=True, timeout=HANG)

    def presses(self):
        """Every key press so far, as (keysym, modifiers), modifier keys themselves left out."""
        out = []
        for line in self.receiver.output():
            kind, _, rest = line.partition(" ")
            if kind != "press":
                continue
            keysym, _, mods = rest.partition(" ")
            if keysym.startswith(("Shift_", "Control_", "Alt_", "Meta_", "Super_")):
                continue
            out.append((keysym, mods))
        return out

    def balanced(self):
        """Whether every key pressed was released again."""
        held = {}
        for line in self.receiver.output():
            kind, _, rest = line.partition(" ")
            keysym = rest.partition(" ")[0]
            if kind in ("press", "release"):
                held[keysym] = held.get(keysym, 0) + (1 if kind == "press" else -1)
        return all(v == 0 for v in held.values())

    def wait_presses(self, count, timeout=HANG):
        """The first count presses, once that many have arrived."""
        wait_for(lambda: len(self.presses()) >= count, timeout, interval=0.05,
                 what="%d key presses (have %r)" % (count, self.presses()))
        return self.presses()[:count]

    def stop(self):
        self.receiver.stop()


# ---------------------------------------------------------------- the window's pixels

def grab(window_id):
    """The window's pixels as (width, height, bytes of RGB)."""
    ppm = subprocess.run(["import", "-window", str(window_id), "-depth", "8", "ppm:-"], capture_output=True,
                         check=True, timeout=HANG).stdout
    # "P6", width, height and the largest value, each followed by one white space, then the pixels.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[pos:end])
        pos = end
    width, height = int(fields[1]), int(fields[2])
    return width, height, ppm[pos + 1:]


def _near(pixels, i, colour, tolerance):
    return all(abs(pixels[i + k] - colour[k]) <= tolerance for k in range(3))


def find_box(image, colour, tolerance=24, min_run=0, region=None):
    """The bounding box (x0, y0, x1, y1) of the pixels near colour in region, counting only rows
    with at least min_run such pixels; None when there are none."""
    width, height, pixels = image
    x0, y0, x1, y1 = region or (0, 0, width, height)
    box = None
    for y in range(y0, y1):
        xs = [x for x in range(x0, x1) if _near(pixels, (y * width + x) * 3, colour, tolerance)]
        if len(xs) < max(min_run, 1):
            continue
        if box is None:
            box = [xs[0], y, xs[-1], y]
        box = [min(box[0], xs[0]), min(box[1], y), max(box[2], xs[-1]), y]
    return tuple(box) if box else None


def centre(box):
    return ((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)


def wide_button(window_id):
    """The centre of the page's wide primary button ("扫码登录" or "#listen"), or None."""
    box = find_box(grab(window_id), BRAND, min_run=200)
    return centre(box) if box else None


def logout_button(window_id):
    """The centre of the text button "退出登录" at the right end of the footer, or None."""
    image = grab(window_id)
    width, height, _ = image
    box = find_box(image, MUTED, tolerance=30, region=(width // 2, height - 70, width, height))
    return centre(box) if box else None


def click_at(window_id, point):
    x, y = point
    subprocess.run(["xdotool", "mousemove", "--window", str(window_id), str(x), str(y), "click", "1"],
                   check=True, timeout=HANG)


# ---------------------------------------------------------------- the tray over D-Bus

def tray():
    import tray_dbus
    return tray_dbus


def owner_pid(bus_name):
    t = tray()
    (pid,) = t.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", t.GLib.Variant("(s)", (bus_name,)), "(u)")
    return pid


class Tray:
    """The tray item of one receiver process as the stand-in StatusNotifier host sees it."""

    def __init__(self, receiver, timeout=HANG):
        self.t = tray()
        pid = receiver.proc.pid

        def item_of_pid():
            for item in self.t.registered_items():
                try:
                    if owner_pid(item[0]) == pid:
                        return item
                except self.t.GLib.Error:
                    continue  # an item of a process that has ended
            return None
        self.item = self.t.wait_until("the tray item of process %d" % pid, item_of_pid, timeout)
        self.menu = self.t.menu_of(self.item)

    def entries(self):
        return self.t.menu_layout(self.menu)

    def entry(self, name):
        """One entry by its place in the menu: status, open, listen, autostart or quit."""
        return self.entries()[MENU_PLACES[name]]

    def status(self):
        return self.entry("status")["label"]

    def wait_status(self, text, timeout=HANG):
        seen = []

        def reached():
            seen[:] = [self.status()]
            return seen[0] == text
        try:
            wait_for(reached, timeout, interval=0.1)
        except AssertionError:
            raise AssertionError("tray status %r never came (last %r)" % (text, seen)) from None

    def choose(self, name):
        """Chooses an entry, as a person does in the panel's menu ("quit" ends the receiver,
        which may go before it answers)."""
        self.t.click(self.menu, self.entry(name)["id"], ends_process=name == "quit")


# ---------------------------------------------------------------- the receiver in its session

class Road:
    """One session's fake service, stand-in tray host, display and receivers."""

    def __init__(self):
        self.fake = FakeService(TMP)
        self.watcher = tray().start_watcher()
        self.desktop = Desktop()
        self.receivers = []
        self.recorder = None

    def close(self):
        for r in self.receivers + ([self.recorder.receiver] if self.recorder else []):
            r.stop()
            r._reader.join(timeout=5)
            r.proc.stdout.close()
        self.watcher.kill()
        self.watcher.wait()
        self.watcher.stdout.close()
        self.desktop.close()
        self.fake.stop()

    def start(self, *args, env=None):
        r = Receiver(RECEIVER, *args, env=env)
        self.receivers.append(r)
        return r

    def window(self, receiver):
        return self.desktop.wait_window(pid=receiver.proc.pid)

    def wait_mapped(self, window, mapped=True, timeout=HANG):
        wait_for(lambda: self.desktop.is_mapped(window) == mapped, timeout,
                 what="window " + ("shown" if mapped else "hidden"))

    def record_keys(self):
        if self.recorder is None:
            self.recorder = KeyRecorder()
        return self.recorder

    def sign_in(self, receiver):
        """Signs in as a person does: the pointer clicks "扫码登录", the phone confirms the code.
        Answers the session's token once the receiver polls for commands."""
        window = self.window(receiver)
        self.wait_mapped(window)
        point = wait_for(lambda: wide_button(window.id), interval=0.2, what="the sign-in button")
        after = self.fake.last_seq()
        click_at(window.id, point)
        self.fake.wait_request("/auth/qr/create", after=after)
        token = self.fake.confirm()["token"]
        self.fake.wait_request("/device/register", lambda r: bearer_of(r) == "Bearer " + token, after=after)
        self.fake.wait_request("/command/poll", lambda r: bearer_of(r) == "Bearer " + token, after=after)
        return token

    def session_record(self):
        with open(SESSION_FILE) as f:
            return json.load(f)


class XServerWithoutXTest:
    """A second X server in the session, without the XTEST extension: a display that takes no
    simulated key presses. `display` is its name for DISPLAY."""

    def __enter__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-nolock", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             "-extension", "XTEST"], pass_fds=[write], stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            # Xvfb names its display once it takes connections (or closes the pipe as it ends).
            if not select.select([f], [], [], HANG)[0]:
                self.__exit__()
                raise AssertionError("the X server without XTEST named no display")
            self.display = ":" + f.readline().strip()
        if self.display == ":":
            self.__exit__()
            raise AssertionError("the X server without XTEST did not start")
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=HANG)

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name)
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True, timeout=HANG)
        return path


def clean_slate():
    """Forgets what earlier tests of this session left: the saved session, the token, the login
    item and the test switches' result files."""
    shutil.rmtree(DATA_DIR, ignore_errors=True)
    for path in (AUTOSTART_FILE, os.path.join(TMP, "vantrelix-sendkey.txt"),
                 os.path.join(TMP, "vantrelix-autostart.txt")):
        if os.path.exists(path):
            os.remove(path)
    subprocess.run(["secret-tool", "clear", "service", IDENTIFIER, "account", "session-token"], timeout=HANG)


class RoadTest(unittest.TestCase):
    """A test of the whole program: a clean slate, the fake service and the receivers it starts."""

    def setUp(self):
        clean_slate()
        self.road = Road()
        self.fake = self.road.fake

    def tearDown(self):
        self.road.close()


def keyring_token():
    done = subprocess.run(["secret-tool", "lookup", "service", IDENTIFIER, "account", "session-token"],
                          capture_output=True, text=True, timeout=HANG)
    return done.stdout if done.returncode == 0 else None


def screenshot_window(window_id, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", str(window_id), path], check=True, timeout=HANG)
    return path


