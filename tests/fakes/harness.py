"""A fake HTTP service on 127.0.0.1: one handler, a fault schedule, a request log.

    server = FakeServer(BinanceFake(), FaultSchedule())
    server.start()            # server.url is http(s)://127.0.0.1:<port>
    server.schedule.add(Fault("stall_headers", delay=5), index=0)
    ...
    server.log.entries()      # what the far side saw
    server.stop()

A handler is any object with handle(request) -> Reply (and, optionally,
configure(dict) and info(query) -> JSON for the control paths). With
control=True the server also answers, outside the log and the request count:
  POST /__fake/faults  a JSON list of faults ({"kind": ..., "index": n or
                       "path": p, "times": k, ...}), replacing the schedule
  POST /__fake/reset   clears the schedule, the log and the request count
  POST /__fake/config  handler.configure(body)
  GET  /__fake/log     the request log as JSON
  GET  /__fake/info    handler.info(query)
"""
import dataclasses
import http.server
import itertools
import json
import select
import socket
import struct
import threading
import time
import urllib.parse


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: list = dataclasses.field(default_factory=list)  # [(name, value)]
    content_type: str = "application/json"


@dataclasses.dataclass
class Request:
    method: str
    path: str
    query: str  # raw, as sent
    headers: list
    body: bytes

    def params(self):
        return dict(urllib.parse.parse_qsl(self.query, keep_blank_values=True))


@dataclasses.dataclass
class Fault:
    """One fault. Kinds (a refused connection is a base URL on closed_port()):
    close          the connection closed at once, nothing answered
    reset          the connection reset (RST) before any answer
    stall_headers  nothing sent for `delay` s, then the normal answer
    stall_body     headers and half the body, `delay` s of nothing, the rest
    drip           the body in `chunk`-byte pieces every `delay` s
    truncate       a Content-Length `extra` bytes larger than sent, then close
    status         `status` with `body` and `headers`
    malformed      200 with a body that is not JSON
    duplicate_keys 200 (or `status`) with an object naming a key twice
    empty_page     200 with [] (or the handler's empty_reply(request))
    repeat_page    the previous answer to the same path again
    bad_row        the normal page with one value of its middle row spoiled
                   (by the handler's spoil(reply) when it has one)
    oversize       200 with a body of `size` bytes (chunked when `chunked`)
    redirect       302 to `location`
    deep           200 with a value nested `depth` levels deep: the whole body
                   (`at` "top"), in place of the reply's main member (`at`
                   "data"), or of one value of its middle row (`at` "row", by
                   the handler's spoil(reply, value) when it has one); see
                   deep_body
    """
    kind: str
    delay: float = 0.0
    status: int = 200
    body: str = ""
    headers: list = dataclasses.field(default_factory=list)
    chunk: int = 64
    extra: int = 100
    size: int = 1 << 20
    chunked: bool = False
    location: str = ""
    depth: int = 100_000
    at: str = "top"

    @staticmethod
    def from_json(d):
        d = dict(d)
        for k in ("index", "path", "times"):
            d.pop(k, None)
        if "headers" in d:
            d["headers"] = [tuple(h) for h in d["headers"]]
        return Fault(**d)


# What a handler plants where a "deep" fault's value goes; deep_body puts the
# value in its place in the written text (json.dumps itself cannot nest that deep).
DEEP_MARK = "\u0000deep\u0000"


def deep_text(depth):
    return "[" * depth + "]" * depth


def mark_data(value):
    """Puts DEEP_MARK in place of the reply's main member: of an object, its
    largest member holding a list or an object (else its largest member); of
    a list, its middle element. Returns the value."""
    if isinstance(value, dict) and value:
        sized = sorted(value, key=lambda k: (not isinstance(value[k], (list, dict)), -len(json.dumps(value[k]))))
        value[sized[0]] = DEEP_MARK
    elif isinstance(value, list) and value:
        value[len(value) // 2] = DEEP_MARK
    return value


def mark_row(value):
    """Puts DEEP_MARK in place of one value of the middle row of the reply's
    first table (met breadth first: a list holding lists or objects, or an
    object of two or more objects): a list row's second value, an object
    row's first member. Without a table, as mark_data."""
    queue = [value]
    while queue:
        v = queue.pop(0)
        children = list(v.values()) if isinstance(v, dict) else v if isinstance(v, list) else []
        rows = [c for c in children if isinstance(c, (list, dict)) and c]
        keyed = isinstance(v, dict) and len(rows) >= 2 and all(isinstance(c, dict) for c in children)
        if rows and (isinstance(v, list) or keyed):
            row = rows[len(rows) // 2]
            if isinstance(row, list):
                row[min(1, len(row) - 1)] = DEEP_MARK
            else:
                row[next(iter(row))] = DEEP_MARK
            return value
        queue.extend(rows)
    return mark_data(value)


def deep_body(body, depth):
    """The written body (bytes) with the value nested `depth` levels deep in
    place of DEEP_MARK."""
    mark = json.dumps(DEEP_MARK).encode()
    assert mark in body, "no value was marked"
    return body.replace(mark, deep_text(depth).encode(), 1)


class FaultSchedule:
    """Faults by request index (0 = the first request the service sees) or
    by path (the next `times` requests to it)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._by_index = {}
        self._by_path = {}

    def add(self, fault, index=None, path=None, times=1):
        with self._lock:
            if index is not None:
                self._by_index[index] = fault
            else:
                self._by_path.setdefault(path, []).extend([fault] * times)

    def clear(self):
        with self._lock:
            self._by_index.clear()
            self._by_path.clear()

    def load(self, items):
        self.clear()
        for d in items:
            self.add(Fault.from_json(d), index=d.get("index"), path=d.get("path"), times=d.get("times", 1))

    def take(self, index, path):
        with self._lock:
            if index in self._by_index:
                return self._by_index.pop(index)
            queue = self._by_path.get(path)
            if queue:
                return queue.pop(0)
        return None


class RequestLog:
    """Every request: method, path, raw query, headers, arrival and end
    (time.monotonic()), sent (when the last bytes of the answer were handed
    to the socket: the client cannot have the whole answer before then, while
    end is stamped once the serving thread runs again), connection id,
    requests in flight at arrival (this one included), whether the client
    closed the connection while waiting."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = []
        self._in_flight = 0

    def arrive(self, req, connection):
        with self._lock:
            self._in_flight += 1
            entry = {"index": len(self._entries), "method": req.method, "path": req.path, "query": req.query,
                     "headers": req.headers, "arrival": time.monotonic(), "end": None,
                     "sent": None, "connection": connection, "in_flight": self._in_flight,
                     "client_closed": False,
                     "fault": None}
            self._entries.append(entry)
            return entry

    def end(self, entry):
        with self._lock:
            if entry["end"] is None:
                entry["end"] = time.monotonic()
                self._in_flight -= 1

    def entries(self):
        with self._lock:
            return [dict(e) for e in self._entries]

    def clear(self):
        with self._lock:
            self._entries = []


class _ClientGone(Exception):
    pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake"
    sys_version = ""

    def log_message(self, *args):
        pass

    def setup(self):
        fake = self.server.fake
        if fake.tls is not None:
            try:
                self.request.do_handshake()
            except Exception:
                self.close_connection = True
                raise
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.connection_id = next(fake._connections)

    def handle(self):
        try:
            super().handle()
        except (ConnectionError, _ClientGone, OSError):
            pass

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    # --- the request
    def _serve(self):
        fake = self.server.fake
        split = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        req = Request(self.command, split.path, split.query, list(self.headers.items()), body)
        if fake.control and split.path.startswith("/__fake/"):
            return self._control(req)
        index = fake._take_index()
        entry = fake.log.arrive(req, self.connection_id)
        self._entry = entry
        try:
            fault = fake.schedule.take(index, req.path)
            entry["fault"] = fault.kind if fault else None
            self._answer(req, fault, entry)
        except _ClientGone:
            entry["client_closed"] = True
            self.close_connection = True
        finally:
            fake.log.end(entry)

    def _control(self, req):
        fake = self.server.fake
        self._entry = None
        out = {}
        if req.path == "/__fake/faults":
            fake.schedule.load(json.loads(req.body or b"[]"))
        elif req.path == "/__fake/reset":
            fake.reset()
        elif req.path == "/__fake/config":
            fake.handler.configure(json.loads(req.body or b"{}"))
        elif req.path == "/__fake/log":
            out = fake.log.entries()
        elif req.path == "/__fake/info":
            out = fake.handler.info(req.params())
        self._send(Reply(200, json.dumps(out).encode()))

    # --- answers
    def _normal(self, req):
        reply = self.server.fake.handler.handle(req)
        self.server.fake._last[req.path] = reply
        return reply

    def _answer(self, req, fault, entry):
        kind = fault.kind if fault else None
        if kind is None:
            return self._send(self._normal(req))
        if kind == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if kind == "reset":
            self.close_connection = True
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            return
        if kind == "stall_headers":
            self._wait(fault.delay)
            return self._send(self._normal(req))
        if kind == "stall_body":
            reply = self._normal(req)
            half = len(reply.body) // 2
            self._head(reply, len(reply.body))
            self._write(reply.body[:half])
            self._wait(fault.delay)
            return self._write(reply.body[half:])
        if kind == "drip":
            reply = self._normal(req)
            self._head(reply, len(reply.body))
            for i in range(0, len(reply.body), fault.chunk):
                self._wait(fault.delay)
                self._write(reply.body[i:i + fault.chunk])
            return
        if kind == "truncate":
            reply = self._normal(req)
            self._head(reply, len(reply.body) + fault.extra)
            self._write(reply.body)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if kind == "status":
            return self._send(Reply(fault.status, fault.body.encode(), fault.headers))
        if kind == "malformed":
            return self._send(Reply(200, b'[[1600000000000,"1.0","2.0",'))
        if kind == "duplicate_keys":
            body = fault.body or '{"code":-1121,"code":-1100,"msg":"duplicate"}'
            return self._send(Reply(fault.status, body.encode(), fault.headers))
        if kind == "empty_page":
            empty = getattr(self.server.fake.handler, "empty_reply", None)
            return self._send(empty(req) if empty is not None else Reply(200, b"[]"))
        if kind == "repeat_page":
            last = self.server.fake._last.get(req.path)
            return self._send(last if last is not None else self._normal(req))
        if kind == "bad_row":
            reply = self._normal(req)
            spoil = getattr(self.server.fake.handler, "spoil", None)
            if spoil is not None:
                return self._send(spoil(reply))
            rows = json.loads(reply.body)
            if rows:
                rows[len(rows) // 2][1] = "oops"
            return self._send(Reply(reply.status, json.dumps(rows, separators=(",", ":")).encode(), reply.headers))
        if kind == "oversize":
            body = b"[" + b" " * max(fault.size - 2, 0) + b"]"
            if not fault.chunked:
                return self._send(Reply(200, body))
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 16384):
                piece = body[i:i + 16384]
                self._write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            return self._write(b"0\r\n\r\n")
        if kind == "redirect":
            return self._send(Reply(302, b"", [("Location", fault.location)]))
        if kind == "deep":
            if fault.at == "top":
                return self._send(Reply(200, deep_text(fault.depth).encode()))
            reply = self._normal(req)
            spoil = getattr(self.server.fake.handler, "spoil", None)
            marked = b""
            if fault.at == "row" and spoil is not None:
                try:
                    marked = spoil(reply, DEEP_MARK).body
                except (AttributeError, KeyError, TypeError, IndexError):
                    pass  # another endpoint's reply: no rows of the handler's own
            if json.dumps(DEEP_MARK).encode() not in marked:
                value = json.loads(reply.body)
                marked = json.dumps((mark_row if fault.at == "row" else mark_data)(value)).encode()
            return self._send(Reply(200, deep_body(marked, fault.depth), reply.headers))
        raise ValueError(f"unknown fault kind {kind!r}")

    def _head(self, reply, length, flush=True):
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(length))
        for k, v in reply.headers:
            self.send_header(k, v)
        if flush:
            self.end_headers()
            self.wfile.flush()
        else:
            self._headers_buffer.append(b"\r\n")

    def _send(self, reply):
        # Headers and body in one write.
        self._head(reply, len(reply.body), flush=False)
        self._write(b"".join(self._headers_buffer) + reply.body)
        self._headers_buffer = []

    def _write(self, data):
        entry = getattr(self, "_entry", None)
        if entry is not None:
            entry["sent"] = time.monotonic()
        try:
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            raise _ClientGone()

    def _wait(self, seconds):
        """Sleeps, ending early (as _ClientGone) when the client closes."""
        end = time.monotonic() + seconds
        sock = self.connection
        while True:
            left = end - time.monotonic()
            if left <= 0 or self.server.fake._stopping.is_set():
                return
            ready, _, _ = select.select([sock], [], [], min(left, 0.01))
            if ready:
                try:
                    data = sock.recv(1, socket.MSG_PEEK)
                except (OSError, ValueError):
                    data = b""
                if not data:
                    raise _ClientGone()
                time.sleep(min(left, 0.01))


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass  # a client that gave up (a failed TLS handshake, a reset) is not the fake's fault

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.fake.tls is not None:
            sock = self.fake.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr


class FakeServer:
    def __init__(self, handler, schedule=None, tls=None, port=0, control=False):
        """handler: the service; schedule: a FaultSchedule; tls: an
        ssl.SSLContext (server side) or None for plain HTTP."""
        self.handler = handler
        self.schedule = schedule if schedule is not None else FaultSchedule()
        self.log = RequestLog()
        self.tls = tls
        self.control = control
        self._port = port
        self._connections = itertools.count(1)
        self._count_lock = threading.Lock()
        self._count = 0
        self._last = {}
        self._stopping = threading.Event()
        self._server = None
        self._thread = None

    def _take_index(self):
        with self._count_lock:
            i = self._count
            self._count += 1
            return i

    def reset(self):
        self.schedule.clear()
        self.log.clear()
        self._last.clear()
        with self._count_lock:
            self._count = 0

    def start(self):
        self._server = _Server(("127.0.0.1", self._port), _Handler)
        self._server.fake = self
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True, name="fake-server")
        self._thread.start()
        return self

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def stop(self):
        self._stopping.set()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def closed_port():
    """A loopback port with nothing listening (connections are refused)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
