"""The real tray icon, built by the host's tray code (host/tests/tools/tray_driver.cpp).

1. On a private session bus with a stand-in StatusNotifier watcher: the item registers, and its
   menu, read and driven over D-Bus as a panel does, follows the page's reports, switches the
   login item and quits.
2. With no StatusNotifier host but an XEmbed tray (trayer): the fallback icon shows, a left
   click opens the menu, and a screenshot of it is kept in $QV_ARTIFACTS (else the folder given).

usage: tray_appindicator_test.py TRAY_DRIVER ARTIFACTS_DIR
Starts its own X server (Xvfb -displayfd) and its own buses (dbus-run-session).
"""
import atexit
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import tray_dbus as t
from limits import HANG

ITEM_ID = "quorvane-tray-test"
TOOLTIP_DOT = "Quorvane \u00b7 "


class Driver:
    """The tray driver, fed commands on stdin; its stdout lines are collected as they come."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path, ITEM_ID], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=None, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, line, timeout=HANG):
        end = time.monotonic() + timeout
        while line not in self.seen:
            try:
                self.seen.append(self.lines.get(timeout=max(0.01, end - time.monotonic())))
            except queue.Empty:
                raise AssertionError("driver never said %r; it said %r" % (line, self.seen))

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def private_home():
    home = tempfile.mkdtemp(prefix="qv-tray-home-")
    runtime = tempfile.mkdtemp(prefix="qv-tray-run-")
    for folder in (home, runtime):
        atexit.register(shutil.rmtree, folder, True)
    os.environ.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_RUNTIME_DIR=runtime)
    return os.path.join(home, ".config", "autostart", "Quorvane.desktop")


def shape(menu):
    """Each entry as (type, label, enabled, toggle-type, toggle-state)."""
    return [(e["type"], e["label"] if e["type"] != "separator" else "", e["enabled"], e["toggle-type"],
             e["toggle-state"]) for e in t.menu_layout(menu)]


def expected_menu(status, listen, listen_enabled, autostart):
    return [
        ("standard", status, False, "", -1),
        ("separator", "", True, "", -1),
        ("standard", "打开主窗口", True, "", -1),
        ("standard", listen, listen_enabled, "", -1),
        ("standard", "开机自动启动", True, "checkmark", 1 if autostart else 0),
        ("separator", "", True, "", -1),
        ("standard", "退出", True, "", -1),
    ]


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", "%s is no PNG" % path)
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def status_notifier_item(driver_path):
    entry_file = private_home()
    watcher = t.start_watcher()
    driver = Driver(driver_path)
    try:
        driver.expect("ready")
        item = t.wait_for_item()
        check(t.item_property(item, "Id") == ITEM_ID, "item id")
        check(t.item_property(item, "Title") == "Quorvane", "tooltip at start")
        check(t.item_property(item, "Status") == "Active", "item status")
        folder = t.item_property(item, "IconThemePath")
        icon = os.path.join(folder, t.item_property(item, "IconName") + ".png")
        check(png_size(icon) == (32, 32), "icon size")
        check(os.stat(folder).st_mode & 0o777 == 0o700, "icon folder is private")

        menu = t.menu_of(item)
        check(shape(menu) == expected_menu("未登录", "开始接收", False, False), "menu at start: %r" % shape(menu))

        # The page's reports change the labels, the receive entry and the tooltip.
        for command, status, listen, enabled in [
            ("state 1 1 正在接收", "正在接收", "暂停接收", True),
            ("state 1 0 已暂停", "已暂停", "开始接收", True),
            ("state 0 0 未登录", "未登录", "开始接收", False),
        ]:
            driver.send(command)
            want = expected_menu(status, listen, enabled, False)
            t.wait_until("menu after %r" % command, lambda: shape(menu) == want)
            check(t.item_property(item, "Title") == TOOLTIP_DOT + status, "tooltip after %r" % command)

        # The start-at-login entry switches the real login item and its mark follows.
        autostart = t.entry_labelled(menu, "开机自动启动")["id"]
        t.click(menu, autostart)
        t.wait_until("the login item to be written", lambda: os.path.exists(entry_file))
        t.wait_until("the mark to show on", lambda: t.entry_labelled(menu, "开机自动启动")["toggle-state"] == 1)
        t.click(menu, autostart)
        t.wait_until("the login item to be removed", lambda: not os.path.exists(entry_file))
        t.wait_until("the mark to show off", lambda: t.entry_labelled(menu, "开机自动启动")["toggle-state"] == 0)

        driver.send("state 1 1 正在接收")
        t.wait_until("receive entry enabled", lambda: t.entry_labelled(menu, "暂停接收")["enabled"])
        t.click(menu, t.entry_labelled(menu, "暂停接收")["id"])
        driver.expect("event tray-toggle-listen null")
        t.click(menu, t.entry_labelled(menu, "打开主窗口")["id"])
        driver.expect("shell show")

        t.click(menu, t.entry_labelled(menu, "退出")["id"], ends_process=True)
        check(driver.proc.wait(timeout=HANG) == 0, "quit ends with status 0")
        check(not os.path.exists(folder), "icon folder removed at exit")
        check(driver.seen.count("event tray-toggle-listen null") == 1, "one toggle event: %r" % driver.seen)
    finally:
        driver.stop()
        watcher.kill()
        watcher.wait()


def xembed_fallback(driver_path, artifacts):
    private_home()
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                             "40", "--transparent", "false", "--tint", "0x336699", "--SetDockType", "true"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = Driver(driver_path)
    try:
        driver.expect("ready")
        driver.send("state 1 0 已暂停")
        # The fallback icon's window is named after the item's title, which follows the reports.
        found = subprocess.run(["timeout", str(HANG), "xdotool", "search", "--sync", "--name", "^Quorvane · 已暂停$"],
                               capture_output=True, text=True)
        check(found.returncode == 0, "the fallback icon never showed in the XEmbed tray")
        window = found.stdout.split()[0]
        geometry = dict(line.split("=") for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
            timeout=HANG).stdout.split())
        x = int(geometry["X"]) + int(geometry["WIDTH"]) // 2
        y = int(geometry["Y"]) + int(geometry["HEIGHT"]) // 2
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "sleep", "0.3", "click", "1"], check=True,
                       timeout=HANG)
        t.wait_until("the menu to open", popup_menu_shown)
        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(artifacts, "tray-menu.png")
        subprocess.run(["import", "-window", "root", shot], check=True, timeout=HANG)
        # The left click opened the menu: its first enabled entry is the open item.
        subprocess.run(["xdotool", "key", "Down", "sleep", "0.2", "key", "Return"], check=True, timeout=HANG)
        driver.expect("shell show")
        print("screenshot: " + shot)
        print("driver said: %r" % driver.seen)
    finally:
        driver.stop()
        tray.kill()
        tray.wait()


def popup_menu_shown():
    """Whether a popup menu is mapped on the display."""
    from Xlib import X, display, error
    d = display.Display()
    try:
        kind = d.intern_atom("_NET_WM_WINDOW_TYPE")
        menus = {d.intern_atom("_NET_WM_WINDOW_TYPE_POPUP_MENU"), d.intern_atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU")}
        for window in d.screen().root.query_tree().children:
            try:
                prop = window.get_full_property(kind, X.AnyPropertyType)
                if prop and menus & set(prop.value) and window.get_attributes().map_state == X.IsViewable:
                    return True
            except error.XError:
                continue  # a window that went away meanwhile
        return False
    finally:
        d.close()


def start_x():
    """An X server on a free display: Xvfb -displayfd names the display it took."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                              pass_fds=[write], stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        display = f.readline().strip()
    check(display, "Xvfb gave no display")
    return server, ":" + display


def main():
    if len(sys.argv) == 4 and sys.argv[1] in ("sni", "xembed"):
        phase, driver, artifacts = sys.argv[1:]
        status_notifier_item(driver) if phase == "sni" else xembed_fallback(driver, artifacts)
        return 0
    driver, artifacts = sys.argv[1], os.environ.get("QV_ARTIFACTS") or sys.argv[2]
    server, display = start_x()
    env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1")
    try:
        for phase in ("sni", "xembed"):
            print("--- " + phase, flush=True)
            run = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), phase,
                                  driver, artifacts], env=env, timeout=4 * HANG)
            if run.returncode != 0:
                return 1
    finally:
        server.kill()
        server.wait()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
