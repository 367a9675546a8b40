"""A drop of URIs on an X window, as a file manager or a browser makes it: the XDND protocol spoken
directly (a pointer drag driven with xdotool reaches a GTK window only now and then)."""

import select
import time

from Xlib import X, display as xdisplay, protocol
from limits import HANG

VERSION = 5
URI_LIST = "text/uri-list"


class _Source:
    def __init__(self):
        self.d = xdisplay.Display()
        self.root = self.d.screen().root
        self.window = self.root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.atoms = {name: self.d.intern_atom(name) for name in (
            "XdndAware", "XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus", "XdndLeave", "XdndDrop",
            "XdndFinished", "XdndActionCopy", URI_LIST)}

    def close(self):
        self.window.destroy()
        self.d.close()

    def send(self, target, kind, *data):
        event = protocol.event.ClientMessage(window=target, client_type=self.atoms[kind],
                                             data=(32, [self.window.id, *data] + [0] * (4 - len(data))))
        target.send_event(event, event_mask=0)
        self.d.flush()

    def next_event(self, deadline):
        while True:
            if self.d.pending_events():
                return self.d.next_event()
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            select.select([self.d.fileno()], [], [], left)

    def answer(self, request, payload):
        """Hands the URI list to whoever converts the selection."""
        if request.target == self.atoms[URI_LIST] and request.property != X.NONE:
            request.requestor.change_property(request.property, request.target, 8, payload)
            prop = request.property
        else:
            prop = X.NONE
        notify = protocol.event.SelectionNotify(time=request.time, requestor=request.requestor,
                                                selection=request.selection, target=request.target,
                                                property=prop)
        request.requestor.send_event(notify)
        self.d.flush()


def drop(window_id, x, y, uris, timeout=HANG):
    """Drops uris on the window at the root coordinates x, y. Answers what the target did:
    "not a drop target" (no XdndAware), "refused" (its status declined the drop), "no answer", or
    "dropped" once the target has finished with the data."""
    source = _Source()
    try:
        a = source.atoms
        target = source.d.create_resource_object("window", window_id)
        if target.get_full_property(a["XdndAware"], X.AnyPropertyType) is None:
            return "not a drop target"
        payload = "".join(u + "\r\n" for u in uris).encode()
        source.window.set_selection_owner(a["XdndSelection"], X.CurrentTime)
        source.send(target, "XdndEnter", VERSION << 24, a[URI_LIST])
        source.send(target, "XdndPosition", 0, (x << 16) | y, X.CurrentTime, a["XdndActionCopy"])
        deadline = time.monotonic() + timeout
        dropped = False
        while True:
            event = source.next_event(deadline)
            if event is None:
                if not dropped:
                    source.send(target, "XdndLeave")
                return "no answer"
            if event.type == X.SelectionRequest:
                source.answer(event, payload)
            elif event.type == X.ClientMessage and event.client_type == a["XdndStatus"] and not dropped:
                if not event.data[1][1] & 1:
                    source.send(target, "XdndLeave")
                    return "refused"
                source.send(target, "XdndDrop", 0, X.CurrentTime)
                dropped = True
            elif event.type == X.ClientMessage and event.client_type == a["XdndFinished"]:
                return "dropped"
    finally:
        source.close()
