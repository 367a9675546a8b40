"""The receiver's tray icon as a StatusNotifier host sees it, over the session bus.

A stand-in org.kde.StatusNotifierWatcher takes the item's registration (run this file with the
argument "watcher", or call start_watcher()); the item's menu is then read and driven through
com.canonical.dbusmenu, as a panel does. Needs python3-gi (Debian's /usr/bin/python3).
"""
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

from limits import HANG  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def run_watcher():
    """Owns the watcher's name and keeps every registration, as "<bus name><object path>"."""
    items = []
    loop = GLib.MainLoop()
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            # An item may name itself by object path (then its bus name is the sender's) or by bus name.
            item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
            items.append(item)
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
            print("registered " + item, flush=True)
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, name):
        return {
            "RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0),
        }[name]

    def on_bus(conn, name):
        conn.register_object(WATCHER_PATH, info, on_call, on_get, None)

    Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda conn, name: print("watching", flush=True),
                     lambda conn, name: loop.quit())
    loop.run()


def start_watcher():
    """Starts the stand-in watcher as a process of its own; answers once it owns its name."""
    proc = subprocess.Popen([sys.executable, __file__, "watcher"], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if line != "watching":
        proc.kill()
        raise RuntimeError("the StatusNotifier watcher did not start: %r" % line)
    return proc


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(dest, path, iface, method, args=None, reply=None):
    result = bus().call_sync(dest, path, iface, method, args, GLib.VariantType.new(reply) if reply else None,
                             Gio.DBusCallFlags.NONE, HANG * 1000, None)
    return result.unpack() if result is not None else None


def get_property(dest, path, iface, name):
    (value,) = call(dest, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, name)),
                    "(v)")
    return value


def wait_until(what, probe, timeout=HANG):
    """Polls probe until it answers something true; answers that, or fails naming what."""
    end = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < end:
        try:
            value = probe()
            if value:
                return value
        except GLib.Error as error:
            last_error = error
        time.sleep(0.1)
    raise AssertionError("timed out waiting for %s%s" % (what, " (%s)" % last_error if last_error else ""))


def registered_items():
    """The items registered with the watcher, each as (bus name, object path)."""
    items = get_property(WATCHER, WATCHER_PATH, WATCHER, "RegisteredStatusNotifierItems")
    return [(i[: i.index("/")], i[i.index("/"):]) for i in items]


def wait_for_item(timeout=HANG):
    return wait_until("a StatusNotifier item to register", lambda: (registered_items() or [None])[0], timeout)


def item_property(item, name):
    return get_property(item[0], item[1], ITEM_IFACE, name)


def menu_of(item):
    """The item's exported menu, as (bus name, object path)."""
    return (item[0], item_property(item, "Menu"))


def menu_layout(menu):
    """The menu's top-level entries in order, each a dict with the dbusmenu defaults filled in."""
    _revision, (_root, _props, children) = call(menu[0], menu[1], MENU_IFACE, "GetLayout",
                                                GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for entry_id, props, _sub in children:
        entries.append({
            "id": entry_id,
            "type": props.get("type", "standard"),
            "label": props.get("label", ""),
            "enabled": props.get("enabled", True),
            "visible": props.get("visible", True),
            "toggle-type": props.get("toggle-type", ""),
            "toggle-state": props.get("toggle-state", -1),
        })
    return entries


def entry_labelled(menu, label):
    for entry in menu_layout(menu):
        if entry["label"] == label:
            return entry
    raise AssertionError("no menu entry labelled %r in %r" % (label, menu_layout(menu)))


def click(menu, entry_id, ends_process=False):
    """Chooses an entry, as a panel does when the user clicks it. An entry that ends the process
    (quit) may take the process away before it answers the call."""
    try:
        call(menu[0], menu[1], MENU_IFACE, "Event",
             GLib.Variant("(isvu)", (entry_id, "clicked", GLib.Variant("i", 0), 0)))
    except GLib.Error as e:
        if not (ends_process and "NoReply" in e.message):
            raise


if __name__ == "__main__" and sys.argv[1:] == ["watcher"]:
    run_watcher()
