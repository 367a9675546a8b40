#!/usr/bin/env python3
"""A stand-in for the Quorvane service, for tests and for trying the receiver by hand.

It serves the six calls of the service API over HTTPS on 127.0.0.1 with a test CA's certificate,
and a control interface over plain HTTP on 127.0.0.1 through which a test confirms sign-ins,
queues remote commands, reads what the receiver sent and makes the next requests misbehave.
See README.md for the calls, the control interface and the fault modes.
"""

import argparse
import datetime
import json
import os
import secrets
import socketserver
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
UTC8 = datetime.timezone(datetime.timedelta(hours=8))


def envelope(data=None, code=200, msg="ok"):
    return {"code": code, "msg": msg, "data": data}


SESSION_GONE = envelope(None, 401, "登录已失效，请重新登录")
NO_DEVICE = envelope(None, 404, "设备不存在")
BAD_REQUEST = envelope(None, 400, "请求参数错误")


class State:
    """Everything the service knows and has seen, behind one lock."""

    def __init__(self, base, qr_ttl):
        self.lock = threading.Lock()
        self.arrivals = threading.Condition(self.lock)  # a gathering fault took another request
        self.base = base
        self.qr_ttl = qr_ttl
        self.tickets = {}   # ticket -> {secret, code, state, token, expires, device}
        self.sessions = {}  # token -> {did, user}
        self.devices = {}   # did -> {name, commands: [{id, cmd}], next_id}
        self.next_did = 1001
        self.last_did = None
        self.reset_traffic()

    def reset_traffic(self):
        self.log = []
        self.faults = []
        self.counts = {"connections": 0, "handshakes": 0, "tls_failures": 0, "requests": 0}
        self.alpn = []
        self.tls_versions = []

    def count(self, name):
        with self.lock:
            self.counts[name] += 1
            return self.counts[name]

    def handshake(self, tls):
        with self.lock:
            self.counts["handshakes"] += 1
            self.alpn.append(tls.selected_alpn_protocol())
            self.tls_versions.append(tls.version())

    def record(self, connection, method, path, headers, raw):
        """Logs a request; answers its log entry."""
        with self.lock:
            self.counts["requests"] += 1
            entry = {
                "seq": self.counts["requests"],
                "time": time.monotonic(),
                "connection": connection,
                "method": method,
                "path": path,
                "headers": [[k, v] for k, v in headers.items()],
                "body": raw.decode("utf-8", "replace"),
            }
            self.log.append(entry)
            return entry

    def take_fault(self, entry):
        """The fault to apply to the logged request, if any; the entry keeps it as `fault`."""
        with self.lock:
            for fault in self.faults:
                if fault["path"] in (entry["path"], "*") and fault["count"] > 0:
                    fault["count"] -= 1
                    fault["taken"] += 1
                    self.arrivals.notify_all()
                    entry["fault"] = {k: v for k, v in fault.items() if k != "taken"}
                    return fault
        return None

    def gather(self, fault):
        """Waits until `gather` requests have taken the fault, at most `gather_wait` seconds;
        answers whether they all came."""
        with self.lock:
            return self.arrivals.wait_for(lambda: fault["taken"] >= fault["gather"],
                                          fault.get("gather_wait", 10))

    def note(self, entry, **values):
        """Adds what happened to a logged request after it arrived."""
        with self.lock:
            entry.update(values)

    # --- the six calls; each runs under the lock and returns the reply envelope ---

    def qr_create(self, body, token):
        if not isinstance(body, dict):
            return BAD_REQUEST
        ticket, secret, code = (secrets.token_hex(16) for _ in range(3))
        expires = datetime.datetime.now(UTC8).replace(microsecond=0)
        expires += datetime.timedelta(seconds=self.qr_ttl)
        self.tickets[ticket] = {"secret": secret, "code": code, "state": "pending",
                                "token": None, "expires": expires.timestamp(), "device": body}
        return envelope({"qr_content": f"{self.base}/q/{code}",
                         "expire_at": expires.strftime("%Y-%m-%d %H:%M:%S"),
                         "ticket": ticket, "device_secret": secret})

    def qr_poll(self, body, token):
        if not isinstance(body, dict):
            return BAD_REQUEST
        t = self.tickets.get(body.get("ticket"))
        if not t or t["secret"] != body.get("device_secret"):
            return envelope({"state": "expired"})
        if t["state"] == "pending" and time.time() > t["expires"]:
            t["state"] = "expired"
        data = {"state": t["state"]}
        if t["state"] == "confirmed":
            data["token"] = t["token"]
        return envelope(data)

    def register(self, body, token):
        session = self.sessions.get(token)
        if session is None:
            return SESSION_GONE
        if not isinstance(body, dict):
            return BAD_REQUEST
        if session["did"] is None:
            session["did"] = self.next_did
            self.next_did += 1
        did = session["did"]
        name = body.get("hostname") or "我的电脑"
        self.devices.setdefault(did, {"commands": [], "next_id": 1})["name"] = name
        self.last_did = did
        return envelope({"did": did})

    def heartbeat(self, body, token):
        session, device = self.session_device(body, token)
        if session is None:
            return SESSION_GONE
        if device is None:
            return NO_DEVICE
        return envelope({"device_name": device["name"], "user": session["user"], "online": True})

    def command_poll(self, body, token):
        session, device = self.session_device(body, token)
        if session is None:
            return SESSION_GONE
        if device is None:
            return NO_DEVICE
        last_id = body.get("last_id", 0)
        if not isinstance(last_id, (int, float)):
            return BAD_REQUEST
        # The device has taken every command up to last_id: they are not handed out again.
        device["commands"] = [c for c in device["commands"] if c["id"] > last_id]
        return envelope({"cmds": device["commands"]})

    def logout(self, body, token):
        self.sessions.pop(token, None)
        return envelope(None)

    def session_device(self, body, token):
        session = self.sessions.get(token)
        if session is None:
            return None, None
        did = body.get("did") if isinstance(body, dict) else None
        if session["did"] is None or did != session["did"]:
            return session, None
        return session, self.devices.get(did)

    # --- the control interface's changes ---

    def new_session(self, token=None, user=None):
        token = token or "tok-" + secrets.token_hex(16)
        self.sessions[token] = {"did": None,
                                "user": user or {"tel": "138****0000", "name": "测试用户"}}
        return token

    def confirm(self, request):
        ticket = request.get("ticket") or self.latest_pending_ticket()
        t = self.tickets.get(ticket)
        if t is None:
            return None
        t["state"] = request.get("state", "confirmed")
        if t["state"] == "confirmed":
            t["token"] = self.new_session(request.get("token"), request.get("user"))
        return {"ticket": ticket, "token": t["token"]}

    def latest_pending_ticket(self):
        pending = [k for k, t in self.tickets.items() if t["state"] == "pending"]
        return pending[-1] if pending else None

    def queue_commands(self, request):
        device = self.devices.get(request.get("did", self.last_did))
        if device is None:
            return None
        ids = []
        for cmd in request.get("cmds", []):
            device["commands"].append({"id": device["next_id"], "cmd": cmd})
            ids.append(device["next_id"])
            device["next_id"] += 1
        return {"ids": ids}


CALLS = {
    "/auth/qr/create": State.qr_create,
    "/auth/qr/poll": State.qr_poll,
    "/device/register": State.register,
    "/device/heartbeat": State.heartbeat,
    "/command/poll": State.command_poll,
    "/auth/logout": State.logout,
}

# The connection a handler thread serves, for the request log.
current = threading.local()


class ServiceHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keeps connections open between requests
    # A reply goes out as two writes (head, body). With Nagle's algorithm the body would wait
    # for the client's delayed acknowledgement of the head, up to 40 ms: web servers send at once.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_POST(self):
        state = self.server.state
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        entry = state.record(current.connection, "POST", self.path, self.headers, raw)
        status, body = self.service_reply(state, raw)
        fault = state.take_fault(entry)
        if fault:
            self.misbehave(fault, entry, status, body)
        else:
            self.send(status, body)
            replied = time.monotonic()
            with state.lock:
                entry["reply"], entry["replied"] = body.decode("utf-8", "replace"), replied

    def service_reply(self, state, raw):
        call = CALLS.get(self.path)
        if call is None:
            return 404, json.dumps(envelope(None, 404, "not found")).encode()
        auth = self.headers.get("Authorization", "")
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        try:
            body = json.loads(raw)
        except ValueError:
            return 400, json.dumps(BAD_REQUEST).encode()
        with state.lock:
            reply = call(state, body, token)
        return 200, json.dumps(reply, ensure_ascii=False).encode()

    def send(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def misbehave(self, fault, entry, status, body):
        state = self.server.state
        if "gather" in fault:
            state.note(entry, gathered=state.gather(fault))
        time.sleep(fault.get("delay_head", 0))
        if fault.get("close"):
            self.close_connection = True
            return
        if "body" in fault:
            body = fault["body"].encode()
        elif "code" in fault:
            body = json.dumps(envelope(None, fault["code"], fault.get("msg", "fault"))).encode()
        status = fault.get("status", status)
        if fault.get("pad") or fault.get("chunked"):
            return self.send_padded(state, entry, status, body, fault.get("pad", 0), fault.get("chunked"))
        if not fault.get("stall_body"):
            self.send(status, body, fault.get("headers", {}).items())
            return self.after_reply(fault, entry, status, body)
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        time.sleep(fault["stall_body"])
        self.close_connection = True

    def after_reply(self, fault, entry, status, body):
        """Writes more on the connection a while after the reply, when the client asked for
        nothing: the same reply again, or the 408 with which servers close an idle connection.
        Notes the time in the entry as `after_reply`."""
        if "repeat_after" in fault:
            time.sleep(fault["repeat_after"])
            self.send(status, body)
        elif "timeout_after" in fault:
            time.sleep(fault["timeout_after"])
            self.send(408, b"", [("Connection", "close")])
            self.close_connection = True
        else:
            return
        self.server.state.note(entry, after_reply=time.monotonic())

    def send_padded(self, state, entry, status, body, pad, chunked):
        """Sends `pad` blanks, then the body, a piece at a time (a huge reply is never held
        whole); notes in the entry how many bytes went out before the client hung up."""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(pad + len(body)))
        self.end_headers()
        blanks = b" " * (1 << 20)
        pieces = [blanks] * (pad // len(blanks)) + [blanks[: pad % len(blanks)], body]
        sent = 0
        try:
            for piece in filter(None, pieces):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                sent += len(piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except OSError:
            self.close_connection = True
        state.note(entry, sent=sent)


class QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):  # skips the name lookup of HTTPServer.server_bind
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        pass


class TLSServer(QuietServer):
    """HTTPS: the handshake runs on the connection's own thread, counted."""

    def __init__(self, address, state, context):
        self.state = state
        self.context = context
        super().__init__(address, ServiceHandler)

    def finish_request(self, sock, client_address):
        current.connection = self.state.count("connections")
        sock.settimeout(30)
        try:
            tls = self.context.wrap_socket(sock, server_side=True)
        except OSError:
            self.state.count("tls_failures")
            return
        self.state.handshake(tls)
        try:
            ServiceHandler(tls, client_address, self)
        except OSError:
            pass
        finally:
            tls.close()


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        state = self.server.state
        with state.lock:
            views = {
                "/log": lambda: state.log,
                "/stats": lambda: dict(state.counts, alpn=state.alpn,
                                       tls_versions=state.tls_versions),
                "/state": lambda: {"tickets": state.tickets, "sessions": state.sessions,
                                   "devices": {str(k): v for k, v in state.devices.items()}},
            }
            view = views.get(self.path)
            self.answer(view() if view else None)

    def do_POST(self):
        state = self.server.state
        request = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or "{}")
        with state.lock:
            if self.path == "/reset":
                state.reset_traffic()
                result = {}
            elif self.path == "/fault":
                state.faults.append(dict(request, count=request.get("count", 1), taken=0))
                result = {}
            elif self.path == "/confirm":
                result = state.confirm(request)
            elif self.path == "/session":
                result = {"token": state.new_session(request.get("token"), request.get("user"))}
            elif self.path == "/commands":
                result = state.queue_commands(request)
            else:
                result = None
            self.answer(result)

    def answer(self, result):
        body = json.dumps(result, ensure_ascii=False).encode()
        self.send_response(404 if result is None else 200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def ensure_certificates(ca_dir):
    if not all(os.path.exists(os.path.join(ca_dir, f)) for f in ("ca.pem", "server.pem", "server.key")):
        subprocess.run(["sh", os.path.join(HERE, "make-ca.sh"), ca_dir], check=True)


def main():
    parser = argparse.ArgumentParser(description="Fake Quorvane service (HTTPS on 127.0.0.1).")
    parser.add_argument("--ca-dir", required=True,
                        help="folder of ca.pem, server.pem, server.key; made when missing")
    parser.add_argument("--port", type=int, default=0, help="HTTPS port (0: any free one)")
    parser.add_argument("--control-port", type=int, default=0, help="control port (0: any free one)")
    parser.add_argument("--port-file", help="write the ports here as JSON once listening")
    parser.add_argument("--base", help="service base put into qr_content (default: https://127.0.0.1:PORT)")
    parser.add_argument("--qr-ttl", type=int, default=300, help="seconds a QR code stays valid")
    args = parser.parse_args()

    ensure_certificates(args.ca_dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(args.ca_dir, "server.pem"),
                            os.path.join(args.ca_dir, "server.key"))
    # h2 first: a client that offered it would get it, which the ALPN record then shows.
    context.set_alpn_protocols(["h2", "http/1.1"])

    state = State(None, args.qr_ttl)
    service = TLSServer(("127.0.0.1", args.port), state, context)
    control = QuietServer(("127.0.0.1", args.control_port), ControlHandler)
    control.state = state
    port = service.server_address[1]
    state.base = args.base or f"https://127.0.0.1:{port}"

    info = {"port": port, "control_port": control.server_address[1], "base": state.base,
            "ca": os.path.abspath(os.path.join(args.ca_dir, "ca.pem"))}
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            json.dump(info, f)
        os.replace(args.port_file + ".tmp", args.port_file)
    print(json.dumps(info), flush=True)

    threading.Thread(target=control.serve_forever, daemon=True).start()
    try:
        service.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
