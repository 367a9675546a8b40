"""Helpers for driving the real receiver on the test's X display: start it, find its window,
read the window's state, send it what a window manager or a user would."""

import os
import subprocess
import threading
import time

from Xlib import X, display as xdisplay, protocol

from limits import HANG

ARTIFACTS = os.environ.get("QV_ARTIFACTS", os.path.join(os.getcwd(), "artifacts"))
TITLE = "Quorvane"


def wait_for(predicate, timeout=HANG, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


class Receiver:
    """One process of the receiver, with its output collected line by line."""

    def __init__(self, program, *args, env=None, new_session=False):
        self.lines = []
        self._lock = threading.Lock()
        # Standard error is read too: the web view writes the page's console there. In a session
        # of its own, the process leads a process group, as a terminal's foreground command does.
        self.proc = subprocess.Popen(
            [program, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env={**os.environ, **(env or {})}, text=True, encoding="utf-8", errors="replace",
            start_new_session=new_session)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def wait_for_output(self, text, timeout=HANG):
        """The first line of output that holds text."""
        return wait_for(lambda: next((l for l in self.output() if text in l), None),
                        timeout, what=f"output {text!r}")

    def wait_exit(self, timeout=HANG):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Desktop:
    def __init__(self):
        self.d = xdisplay.Display()
        self.root = self.d.screen().root

    def close(self):
        self.d.close()

    def screen_size(self):
        s = self.d.screen()
        return s.width_in_pixels, s.height_in_pixels

    def find_window(self, title=TITLE, pid=None):
        """The top-level window with this title (of this process when pid is given)."""
        pid_atom = self.d.intern_atom("_NET_WM_PID")
        for w in self.root.query_tree().children:
            try:
                if w.get_wm_name() != title:
                    continue
                if pid is not None:
                    prop = w.get_full_property(pid_atom, X.AnyPropertyType)
                    if not prop or prop.value[0] != pid:
                        continue
                return w
            except Exception:
                continue
        return None

    def wait_window(self, pid=None, timeout=HANG):
        return wait_for(lambda: self.find_window(pid=pid), timeout, what="the receiver's window")

    def is_mapped(self, window):
        return window.get_attributes().map_state == X.IsViewable

    def geometry(self, window):
        g = window.get_geometry()
        pos = window.translate_coords(self.root, 0, 0)
        return (-pos.x, -pos.y, g.width, g.height)

    def request_close(self, window):
        """What a window manager sends when the user clicks the close button."""
        protocols = self.d.intern_atom("WM_PROTOCOLS")
        delete = self.d.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event)
        self.d.flush()


def screenshot(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    subprocess.run(["import", "-window", "root", path], check=True, timeout=HANG)
    return path
