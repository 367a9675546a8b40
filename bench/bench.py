"""Measures the receiver of a test build against yardsticks taken in the same run, and prints
the figures. Runs inside tests/e2e/session.sh (see bench/run.sh), where 127.0.0.1:8443 is the
session's own: the fake service listens there and the receiver starts signed in and receiving.

    bench.py <build folder>
"""

import http.client
import json
import os
import random
import ssl
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

import gi

gi.require_version("Secret", "1")
from gi.repository import Secret  # noqa: E402

from desktop import Desktop, Receiver, wait_for  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IDENTIFIER = "cn.morvek.vantrelix.receiver"
SERVICE_PORT = 8443
COMMANDS = 50
IDLE_S = 30
MEMORY_AFTER_S = 10     # both windows are measured this long after they were mapped
STARTS = 3


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


# --- the fake service and a saved session ---

class Service:
    def __init__(self, ca_dir):
        port_file = os.path.join(os.environ["TMPDIR"], "ports.json")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools/fake-service/fake_service.py"),
             "--ca-dir", ca_dir, "--port", str(SERVICE_PORT), "--port-file", port_file],
            stdout=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(port_file), what="the fake service")
        with open(port_file) as f:
            self.control = f"http://127.0.0.1:{json.load(f)['control_port']}"
        self.tls = ssl.create_default_context(cafile=os.path.join(ca_dir, "ca.pem"))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def ctl(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(urllib.request.Request(self.control + path, data=data)) as r:
            return json.load(r)

    def call(self, path, body, token):
        conn = http.client.HTTPSConnection("127.0.0.1", SERVICE_PORT, context=self.tls)
        conn.request("POST", path, json.dumps(body),
                     {"content-type": "application/json", "authorization": "Bearer " + token})
        reply = json.load(conn.getresponse())
        conn.close()
        return reply

    def polls(self):
        return sum(1 for r in self.ctl("/log") if r["path"] == "/command/poll")


def save_signed_in_session(service):
    """What a finished sign-in leaves behind: a device under a session, the record and the token."""
    token = service.ctl("/session", {})["token"]
    did = service.call("/device/register", {"hostname": "bench"}, token)["data"]["did"]
    folder = os.path.join(os.environ["XDG_DATA_HOME"], IDENTIFIER)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "session.json"), "w") as f:
        json.dump({"did": did, "want_listen": True}, f)
    schema = Secret.Schema.new(IDENTIFIER, Secret.SchemaFlags.NONE,
                               {"service": Secret.SchemaAttributeType.STRING,
                                "account": Secret.SchemaAttributeType.STRING})
    Secret.password_store_sync(schema, {"service": IDENTIFIER, "account": "session-token"},
                               Secret.COLLECTION_DEFAULT, "bench", token, None)


# --- processes: the receiver or the bare window, with their WebKit children ---

def process_tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def cpu_ticks(pids):
    """utime + stime of each process, by pid: (name, ticks)."""
    ticks = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                name, rest = f.read().split(" (", 1)[1].rsplit(")", 1)
            fields = rest.split()
            ticks[p] = (name, int(fields[11]) + int(fields[12]))
        except OSError:
            pass
    return ticks


def cpu_seconds(pid, seconds):
    """CPU seconds the process tree used during the next seconds of wall time, by process name.
    A process that ended meanwhile is not counted."""
    before = cpu_ticks(process_tree(pid))
    began = time.monotonic()
    time.sleep(seconds)
    after = cpu_ticks(process_tree(pid))
    elapsed = time.monotonic() - began
    used = {}
    for p, (name, t) in after.items():
        used[name] = used.get(name, 0) + (t - before.get(p, (name, 0))[1]) / os.sysconf("SC_CLK_TCK")
    return used, elapsed


def per_minute(used, elapsed):
    return sum(used.values()) * 60 / elapsed


def memory_kib(pid):
    """RSS and private memory (USS) in KiB, each summed over the process and its descendants.
    (PSS would depend on whatever else maps the same libraries at that moment.)"""
    rss = uss = 0
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    name, value = line.split()[0], line.split()[1]
                    if name == "Rss:":
                        rss += int(value)
                    elif name in ("Private_Clean:", "Private_Dirty:"):
                        uss += int(value)
        except (OSError, IndexError):
            pass
    return rss, uss


def start_mapped(desktop, command, title):
    """Starts command; answers the process and the seconds until its window was mapped."""
    began = time.monotonic()
    proc = Receiver(*command)

    def mapped():
        w = desktop.find_window(title=title, pid=proc.proc.pid)
        return w is not None and desktop.is_mapped(w)
    wait_for(mapped, interval=0.005, what=f"the window of {title}")
    return proc, time.monotonic() - began


class KeyRecorder:
    """key_recorder holding the focus; each key line ends with the moment the event was read."""

    def __init__(self, program):
        self.proc = subprocess.Popen([program, "--time"], stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        wait_for(lambda: self.seen("ready", 0), what="key_recorder")

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.strip())

    def seen(self, prefix, start):
        with self.lock:
            return next((l for l in self.lines[start:] if l.startswith(prefix)), None)

    def count(self):
        with self.lock:
            return len(self.lines)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


# --- the measurements ---

def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(q * (len(ordered) - 1)))]


def cover_screen(desktop):
    """A window the size of the screen over every other, as a slide show's; answers it."""
    width, height = desktop.screen_size()
    window = desktop.root.create_window(0, 0, width, height, 0, desktop.d.screen().root_depth,
                                        background_pixel=desktop.d.screen().black_pixel,
                                        override_redirect=True)
    window.map()
    desktop.d.sync()
    time.sleep(1)  # the covered window hears of it
    return window


def host_delays(service, recorder, count):
    """For count commands queued one at a time at random moments: the seconds from the service
    having written the poll reply that carries the command to the key press read by the focused
    X client."""
    delays = []
    for _ in range(count):
        time.sleep(random.uniform(0, 1.0))  # a random phase of the poll cycle
        start = recorder.count()
        queued = service.ctl("/commands", {"cmds": ["up"]})["ids"][0]
        line = wait_for(lambda: recorder.seen("press Up", start), timeout=10, interval=0.002, what="the key")

        def reply_written():
            for r in service.ctl("/log"):
                if r["path"] == "/command/poll" and "replied" in r:
                    if queued in (c["id"] for c in json.loads(r["reply"])["data"]["cmds"]):
                        return r["replied"]
            return None
        delays.append(float(line.split()[-1]) - wait_for(reply_written, what="the poll reply"))
    return delays


def main(build):
    build = os.path.abspath(build)
    base = cache_value(build, "QUORVANE_SERVICE_BASE")
    ca = cache_value(build, "QUORVANE_EXTRA_ROOT_CA")
    if base != f"https://127.0.0.1:{SERVICE_PORT}" or not ca:
        sys.exit(f"{build} is no test build (QUORVANE_SERVICE_BASE={base!r}); run scripts/test.sh first")
    receiver_bin = os.path.join(build, "host/quorvane")
    recorder_bin = os.path.join(build, "host/key_recorder")
    bare_bin = os.path.join(build, "bench/bare_webview")

    service = Service(os.path.dirname(ca))
    save_signed_in_session(service)
    desktop = Desktop()
    figures = []

    def report(name, value, unit, against, ratio):
        figures.append((name, value, unit, against, ratio))
        print(f"{name}: {value:.1f} {unit} ({against}; ratio {ratio:.2f})", flush=True)

    def idle_cpu(pid):
        """CPU-s per minute of the process tree over IDLE_S, and its shares by process name."""
        used, elapsed = cpu_seconds(pid, IDLE_S)
        shares = ", ".join(f"{name} {s * 60 / elapsed:.1f}" for name, s in sorted(used.items()) if s > 0)
        return per_minute(used, elapsed), shares

    # The yardstick of the shown window: only the dot, pulsing as the page first drew it,
    # measured as the receiver is (from MEMORY_AFTER_S after mapping, over IDLE_S).
    pulse, _ = start_mapped(desktop, [bare_bin, "--pulse"], "bare-webview")
    time.sleep(MEMORY_AFTER_S)
    pulse_cpu, pulse_shares = idle_cpu(pulse.proc.pid)
    pulse.stop()
    print(f"yardstick, bare window with the pulsing dot: {pulse_cpu:.1f} CPU-s/min ({pulse_shares})", flush=True)

    # Starts, alternately: the last bare window and the last receiver go on to be measured.
    bare_starts, receiver_starts = [], []
    for i in range(STARTS):
        bare, seconds = start_mapped(desktop, [bare_bin], "bare-webview")
        bare_starts.append(seconds)
        if i == STARTS - 1:
            time.sleep(MEMORY_AFTER_S)
            bare_rss, bare_uss = memory_kib(bare.proc.pid)
            bare_cpu, _ = idle_cpu(bare.proc.pid)
        bare.stop()
        if i == STARTS - 1:
            service.ctl("/reset", {})  # the service's counters now see only the measured receiver
        receiver, seconds = start_mapped(desktop, [receiver_bin], "Quorvane")
        receiver_starts.append(seconds)
        if i < STARTS - 1:
            receiver.stop()
    t_bare, t_receiver = statistics.median(bare_starts), statistics.median(receiver_starts)
    report("start to window mapped, median of 3", t_receiver * 1000, "ms",
           f"bare WebKitGTK window {t_bare * 1000:.1f} ms", t_receiver / t_bare)

    def memory(when):
        rss, uss = memory_kib(receiver.proc.pid)
        report(f"RSS {when}, process tree", rss / 1024, "MiB",
               f"bare WebKitGTK window {bare_rss / 1024:.1f} MiB", rss / bare_rss)
        report(f"private memory (USS) {when}, process tree", uss / 1024, "MiB",
               f"bare WebKitGTK window {bare_uss / 1024:.1f} MiB", uss / bare_uss)
    time.sleep(MEMORY_AFTER_S)
    memory(f"{MEMORY_AFTER_S} s after mapping")

    def report_cpu(how):
        wait_for(lambda: service.polls() > 0, timeout=20, what="a command poll")
        cpu, shares = idle_cpu(receiver.proc.pid)
        report(f"CPU while receiving idle, window {how} ({IDLE_S} s, scaled to a minute), process tree",
               cpu, "CPU-s/min", f"bare window with the pulsing dot {pulse_cpu:.1f}, with an empty page"
               f" {bare_cpu:.1f}; by process: {shares}", cpu / pulse_cpu)

    def report_delays(how):
        delays = host_delays(service, recorder, COMMANDS)
        median, p90 = statistics.median(delays), percentile(delays, 0.9)
        name = f"host delay per command, window {how}: poll reply written → key at the focused X client"
        report(f"{name}, median of {COMMANDS}", median * 1000, "ms", "goal 5 ms", median / 0.005)
        report(f"{name}, p90 of {COMMANDS}", p90 * 1000, "ms", "goal 10 ms", p90 / 0.010)

    report_cpu("shown")
    recorder = KeyRecorder(recorder_bin)
    report_delays("shown")

    # Behind a slide show that fills the screen, as it mostly is during a presentation.
    cover = cover_screen(desktop)
    report_cpu("covered by a full-screen window")
    cover.destroy()
    desktop.d.sync()

    # Closed to the tray.
    window = desktop.wait_window(pid=receiver.proc.pid)
    desktop.request_close(window)
    wait_for(lambda: not desktop.is_mapped(window), timeout=10, what="the window hidden")
    report_cpu("hidden")
    report_delays("hidden")
    recorder.stop()

    # Every connection the measured receiver opened, over its whole run.
    stats, log = service.ctl("/stats"), service.ctl("/log")
    polls = sum(1 for r in log if r["path"] == "/command/poll")
    report("TLS handshakes per 100 polls, whole run", 100 * stats["handshakes"] / polls, "handshakes",
           f"{stats['handshakes']} handshakes, {stats['connections']} connections, {polls} polls"
           f" and {len(log) - polls} other requests", stats["handshakes"] / polls)
    memory("at the end of the run")

    receiver.stop()
    desktop.close()
    service.stop()
    out = os.environ.get("QV_ARTIFACTS")
    if out:
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "bench.json"), "w") as f:
            json.dump([dict(zip(("figure", "value", "unit", "against", "ratio"), x)) for x in figures],
                      f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build")
