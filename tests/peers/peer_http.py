"""What the service doubles under tests/peers share: a threading TCP server,
reading one HTTP/1.1 request head and its body from a socket, and a control
port that answers one JSON line with one JSON line."""

import json
import socketserver
import sys
import threading


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256


def read_head(sock, buf):
    """(method, target, [(name, value)], head bytes, rest) or None at the end."""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            return None
        buf += data
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return method, target, headers, head + b"\r\n\r\n", rest


def read_body(sock, buf, headers):
    """(body, rest) for the Content-Length of headers, or None at the end."""
    length = int(dict((k.lower(), v) for k, v in headers).get("content-length", "0"))
    while len(buf) < length:
        data = sock.recv(65536)
        if not data:
            return None
        buf += data
    return buf[:length], buf[length:]


class ControlHandler(socketserver.StreamRequestHandler):
    """Calls command(dict), a static method of the subclass, for every line
    and writes its answer."""

    def handle(self):
        for line in self.rfile:
            try:
                out = self.command(json.loads(line))
            except Exception as ex:  # noqa: BLE001 - answer every line
                out = {"error": repr(ex)}
            self.wfile.write((json.dumps(out) + "\n").encode())
            self.wfile.flush()


def serve(servers, announce):
    """Serves every server on a thread of its own, writes the ready line that
    announce makes of their ports, and waits until the process is stopped."""
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    announce(tuple(s.server_address[1] for s in servers))
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
