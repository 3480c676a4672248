#!/usr/bin/python3
"""One request's road through the agent, end to end, on loopback only.

Started by scripts/demo after the build. In a fresh temporary folder it makes
a test CA, starts nginx as the NAS (a TLS relay front for nas1.localhost and
a plain HTTP port), the cloud double of tests/peers and agenthost, drives
agenthost with the JSON lines of examples/demo_session.jsonl, fetches files
through the agent's proxy and its relay tunnel, and prints one line per step.
Every process it started is stopped by its id and the folder removed, also on
failure and Ctrl-C; what the processes wrote stays in a log folder it names.
"""

import base64
import hashlib
import json
import math
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:
    print("FAILED at step \"start\": python3-cryptography is missing: run bash scripts/setup")
    sys.exit(1)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "default")
AGENTHOST = os.path.join(BUILD, "agenthost", "agenthost")
TUNNEL_LIBRARY = os.path.join(BUILD, "src", "sdk", "libpgDllTunnel.so")  # built beside the SDK library
SESSION = os.path.join(ROOT, "examples", "demo_session.jsonl")
CLOUD_PEER = os.path.join(ROOT, "tests", "peers", "cloud_peer.py")
RUNS = os.path.join(ROOT, "build", "demo")
KEEP_RUNS = 10

NODEINFO = "/api/p2p/v2/ta/nodeInfo/byAlias"
LINKINFO = "/zenvik/v1/connect/zvlink/p2pinfo"
BIG_SIZE = 256 * 1024 * 1024
FIRST_TUNNEL_PORT = 9444
LINK_NAMES = {0: "no link", 1: "local", 2: "relay", 3: "DDNS", 4: "P2P over QUIC", 5: "relay tunnel"}
AGENT_EVENTS = {0: "proxy listening", -1: "configuration error", -2: "NAS information failed",
                6: "link chosen", 7: "relay host moved"}

# Waits for events that have a deadline; the whole failing run stays far
# below 20 s.
START_TIMEOUT = 5.0
EVENT_TIMEOUT = 8.0
FETCH_TIMEOUT = 60


class Messages:
    """The messages of one stream as they come, for waits that look back."""

    END = object()

    def __init__(self):
        self.cond = threading.Condition()
        self.items = []

    def put(self, msg):
        with self.cond:
            self.items.append(Messages.END if msg is None else msg)
            self.cond.notify_all()

    def first(self, timeout):
        return self.find(lambda _: True, timeout)

    def find(self, check, timeout):
        """The first message for which check holds (it may raise), waiting
        up to timeout seconds; None when none came."""
        deadline = time.monotonic() + timeout
        seen = 0
        with self.cond:
            while True:
                for msg in self.items[seen:]:
                    if check(msg):
                        return msg
                    if msg is Messages.END:
                        return None
                seen = len(self.items)
                left = deadline - time.monotonic()
                if left <= 0 or not self.cond.wait(left):
                    if len(self.items) == seen:
                        return None


class StepFailed(Exception):
    def __init__(self, reason, log=None):
        super().__init__(reason)
        self.log = log


class Stopped(Exception):
    """SIGTERM or SIGHUP: end as on Ctrl-C."""


def raise_stopped(signum, _frame):
    raise Stopped(signal.Signals(signum).name)


def out(text):
    """A line on standard output; a reader that went away (| head) does not
    stop the demo or its cleaning up."""
    try:
        print(text, flush=True)
    except (BrokenPipeError, ValueError):
        sys.stdout = open(os.devnull, "w")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def tail(path, lines=15):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return ""
    return "\n".join(text.splitlines()[-lines:])


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            if not chunk:
                return h.hexdigest()
            h.update(chunk)


def fill(value, values):
    """The session template with its "@NAME@" texts replaced by their values."""
    if isinstance(value, dict):
        return {k: fill(v, values) for k, v in value.items()}
    if isinstance(value, list):
        return [fill(v, values) for v in value]
    if isinstance(value, str) and value.startswith("@") and value.endswith("@") and value[1:-1] in values:
        return values[value[1:-1]]
    return value


class Demo:
    def __init__(self):
        self.t0 = time.monotonic()
        self.tmp = None
        self.logs = None
        self.procs = []  # (name, Popen), in start order
        self.step_name = "start"
        self.step_log = None
        self.errors = Messages()  # the ready message and agent events
        self.replies = queue.Queue()  # replies and the end of standard output
        self.stats = []
        self.print_lock = threading.Lock()
        self.host = None
        self.host_t0 = None
        self.session = []
        self.env = {k: v for k, v in os.environ.items()
                    if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")}

    # ---- output ---------------------------------------------------------

    def say(self, text, at=None):
        with self.print_lock:
            out("[%6.2f s] %s" % ((at or time.monotonic()) - self.t0, text))

    def step(self, name, log=None):
        self.step_name = name
        self.step_log = log

    def path(self, *names):
        return os.path.join(self.tmp, *names)

    def log(self, name):
        return os.path.join(self.logs, name)

    # ---- processes ------------------------------------------------------

    def spawn(self, name, argv, logfile=None, **kw):
        out = open(logfile, "ab") if logfile else subprocess.DEVNULL
        try:
            # A session of its own: Ctrl-C reaches only this driver, which
            # then stops everything in order.
            proc = subprocess.Popen(argv, stdout=kw.pop("stdout", out), stderr=kw.pop("stderr", out),
                                    stdin=kw.pop("stdin", subprocess.DEVNULL), start_new_session=True,
                                    env=kw.pop("env", self.env), **kw)
        finally:
            if logfile:
                out.close()
        self.procs.append((name, proc))
        return proc

    def stop_all(self):
        if getattr(self, "control_sock", None):
            self.control_sock.close()
        stopped = []
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    # The group is the one the process leads (its own id):
                    # nginx's workers go with their master.
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                stopped.append(name)
        self.procs = []
        return stopped

    def run(self, argv, what):
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        if r.returncode != 0:
            raise StepFailed("%s failed (%d): %s" % (what, r.returncode, r.stderr.decode(errors="replace")))
        return r.stdout.decode()

    def wait_until(self, check, timeout, what, proc=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return
            if proc is not None and proc.poll() is not None:
                raise StepFailed("%s: the process ended with status %d" % (what, proc.returncode))
            time.sleep(0.01)
        raise StepFailed("%s: nothing within %.0f s" % (what, timeout))

    # ---- the steps ------------------------------------------------------

    def make_ca(self):
        self.step("test CA")
        ossl = ["openssl"]
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        self.run(ossl + ["req", "-x509"] + ec + ["-keyout", self.path("ca.key"), "-out", self.path("ca.pem"),
                                               "-days", "2", "-subj", "/CN=Demo Test CA", "-addext",
                                               "basicConstraints=critical,CA:TRUE", "-addext",
                                               "keyUsage=critical,keyCertSign,cRLSign"], "openssl req (CA)")
        for serial, (name, sans) in enumerate([("nas1.localhost", "DNS:nas1.localhost"),
                                               ("localhost", "DNS:localhost,IP:127.0.0.1")]):
            base = self.path(name)
            with open(base + ".ext", "w") as f:
                f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\nsubjectAltName=%s\n" % sans)
            self.run(ossl + ["req", "-new"] + ec + ["-keyout", base + ".key", "-out", base + ".csr", "-subj",
                                                    "/CN=" + name], "openssl req (%s)" % name)
            self.run(ossl + ["x509", "-req", "-in", base + ".csr", "-CA", self.path("ca.pem"), "-CAkey",
                             self.path("ca.key"), "-set_serial", str(1000 + serial), "-days", "2", "-out",
                             base + ".pem", "-extfile", base + ".ext"], "openssl x509 (%s)" % name)
            with open(base + "-chain.pem", "w") as f:
                for part in (base + ".pem", self.path("ca.pem")):
                    with open(part) as p:
                        f.write(p.read())
        # The NAS's RSA key: the double opens sealed cloud requests with it.
        self.run(ossl + ["genrsa", "-out", self.path("nas.key"), "2048"], "openssl genrsa")
        self.nas_public = self.run(ossl + ["rsa", "-in", self.path("nas.key"), "-pubout"], "openssl rsa")
        self.say("test CA: %s, certificates for nas1.localhost and the cloud double (openssl)"
                 % self.path("ca.pem"))

    def make_files(self):
        """A few small files and the 256 MiB one (made on a thread meanwhile)."""
        www = self.path("www")
        os.makedirs(www)
        self.small = {"/hello.txt": b"Hello from the NAS stand-in.\n",
                      "/index.html": b"<!doctype html><title>nas1</title><p>nas1 stand-in</p>\n",
                      "/info.json": b'{"alias":"nas1","files":3}\n'}
        for name, body in self.small.items():
            with open(www + name, "wb") as f:
                f.write(body)

        def big():
            # AES-CTR under a random key: random-looking bytes, faster than
            # the system's random source.
            h = hashlib.sha256()
            stream = Cipher(algorithms.AES(os.urandom(16)), modes.CTR(os.urandom(16))).encryptor()
            zeros = bytes(1 << 24)
            with open(os.path.join(www, "big.bin"), "wb") as f:
                for _ in range(BIG_SIZE >> 24):
                    chunk = stream.update(zeros)
                    h.update(chunk)
                    f.write(chunk)
            self.big_sha = h.hexdigest()

        self.big_sha = None
        self.big_thread = threading.Thread(target=big, daemon=True)
        self.big_thread.start()

    def start_nginx(self):
        self.step("nginx", self.log("nginx-error.log"))
        nginx = next((p for p in ("/usr/sbin/nginx", "/usr/local/sbin/nginx") if os.access(p, os.X_OK)), None)
        if not nginx:
            raise StepFailed("nginx is not installed: run bash scripts/setup (package nginx-light)")
        # nginx's workers read the files under the folder.
        os.chmod(self.tmp, 0o755)
        self.tls_port, self.http_port = free_port(), free_port()
        www = self.path("www")
        conf = ["daemon off;", "master_process on;", "worker_processes 2;",
                "pid %s;" % self.path("nginx.pid"), "error_log %s info;" % self.log("nginx-error.log")]
        if os.geteuid() == 0:
            conf.append("user root;")
        conf += ["events { worker_connections 1024; }", "http {", "  sendfile on;",
                 "  default_type application/octet-stream;",
                 "  log_format road '$request|$http_zv_sdk_agent|$status|$body_bytes_sent';"]
        for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            conf.append("  %s_temp_path %s;" % (t, self.path(t + "_temp")))
        zenvik = ("    location /zenvik/ { proxy_pass https://127.0.0.1:@CLOUD@; "
                  "proxy_http_version 1.1; proxy_set_header Connection \"\"; }")
        conf += ["  server {", "    listen 127.0.0.1:%d ssl;" % self.tls_port, "    server_name nas1.localhost;",
                 "    root %s;" % www, "    ssl_certificate %s;" % self.path("nas1.localhost-chain.pem"),
                 "    ssl_certificate_key %s;" % self.path("nas1.localhost.key"),
                 "    access_log %s road;" % self.log("nginx-relay-front.log"), zenvik, "  }"]
        conf += ["  server {", "    listen 127.0.0.1:%d;" % self.http_port, "    server_name localhost;",
                 "    root %s;" % www, "    access_log %s road;" % self.log("nginx-nas-http.log"), zenvik,
                 "  }", "}"]
        self.nginx_conf = "\n".join(conf) + "\n"
        self.nginx_bin = nginx

    def launch_nginx(self):
        # Launched once the double's port is known, for /zenvik/.
        with open(self.path("nginx.conf"), "w") as f:
            f.write(self.nginx_conf.replace("@CLOUD@", str(self.cloud_https)))
        proc = self.spawn("nginx", [self.nginx_bin, "-e", self.log("nginx-error.log"), "-p", self.tmp, "-c",
                                    self.path("nginx.conf")], self.log("nginx-error.log"))
        self.wait_until(lambda: accepting(self.tls_port) and accepting(self.http_port), START_TIMEOUT,
                        "nginx listening", proc)
        self.say("nginx: relay front https://nas1.localhost:%d, NAS HTTP port 127.0.0.1:%d, "
                 "/zenvik/ passed to the double" % (self.tls_port, self.http_port))

    def start_cloud(self):
        self.step("cloud double", self.log("cloud-double.log"))
        proc = self.spawn("cloud double", ["/usr/bin/python3", "-u", CLOUD_PEER, "--cert",
                                           self.path("localhost-chain.pem"), "--key", self.path("localhost.key"),
                                           "--nas-key", self.path("nas.key")], self.log("cloud-double.log"))
        ports = {}

        def ready():
            for line in tail(self.log("cloud-double.log"), 50).splitlines():
                if line.startswith("ready "):
                    ports.update(dict(w.split("=") for w in line.split()[1:]))
                    return True
            return False

        self.wait_until(ready, 20, "cloud double ready (needs python3-cryptography)", proc)
        self.cloud_https, self.cloud_control = int(ports["https"]), int(ports["control"])
        self.control_sock = socket.create_connection(("127.0.0.1", self.cloud_control), timeout=5)
        self.control_file = self.control_sock.makefile("rw")

    def control(self, cmd):
        self.control_file.write(json.dumps(cmd) + "\n")
        self.control_file.flush()
        answer = json.loads(self.control_file.readline() or "{}")
        if not answer.get("ok"):
            raise StepFailed("cloud double control %s: %s" % (cmd.get("cmd"), answer))

    def configure_cloud(self):
        self.step("cloud double", self.log("cloud-double.log"))
        self.peer_key = base64.b32encode(os.urandom(10)).decode()[:16]
        self.relay_domain = "localhost:%d" % self.tls_port
        self.control({"cmd": "set", "path": NODEINFO,
                      "reply": {"code": 200, "msg": "ok",
                                "data": {"alias": "nas1", "relayDomain": self.relay_domain,
                                         "netInfo": {"httpPort": self.http_port}}}})
        # Start type 0: the relay tunnel of the tunnel library (here its
        # stand-in, a loopback forwarder to the NAS's HTTP port).
        self.control({"cmd": "tunnel", "peerKey": self.peer_key, "key": "demo-tunnel-key",
                      "clientId": "nas1-tunnel", "httpPort": self.http_port, "svrAddr": "127.0.0.1:7781",
                      "svrName": "tunnel.localhost", "relayAddr": "127.0.0.1:7781"})
        self.say("cloud double: https 127.0.0.1:%d, NAS nas1, relay domain %s, HTTP port %d, "
                 "link information with start type 0" % (self.cloud_https, self.relay_domain, self.http_port))

    def load_session(self):
        values = {"LOG_DIR": self.log("sdk"), "CLOUD_HOST": "127.0.0.1:%d" % self.cloud_https,
                  "CLOUD_PORT": self.cloud_https, "PEER_KEY": self.peer_key,
                  "NAS_TOKEN": "demo-nas-token", "NAS_PUBLIC_RSA": self.nas_public, "AGENT_ID": 1}
        with open(SESSION) as f:
            self.session = [fill(json.loads(line), values) for line in f if line.strip()]
        self.session_values = values

    def start_agenthost(self):
        self.step("agenthost", self.log("agenthost-events.jsonl"))
        for f in (AGENTHOST, TUNNEL_LIBRARY):
            if not os.access(f, os.R_OK):
                raise StepFailed("%s is missing: build the default preset" % f)
        env = dict(self.env)
        env["SSL_CERT_FILE"] = self.path("ca.pem")
        env["ZV_PGTUNNEL_LIBRARY"] = TUNNEL_LIBRARY
        self.host_t0 = time.monotonic()
        self.host = self.spawn("agenthost", [AGENTHOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
        threading.Thread(target=self.read_stream, args=(self.host.stderr, "agenthost-events.jsonl", self.errors),
                         daemon=True).start()
        threading.Thread(target=self.read_stream, args=(self.host.stdout, "agenthost-replies.jsonl",
                                                        self.replies), daemon=True).start()
        ready = self.errors.first(START_TIMEOUT)
        if ready is None:
            raise StepFailed("the ready message: nothing within %.0f s" % START_TIMEOUT)
        if ready is Messages.END:
            raise StepFailed("the ready message: agenthost closed its standard error")
        if ready.get("type") != "ready":
            raise StepFailed("first message is not the ready message: %s" % ready)
        self.say("agenthost: ready, \"%s\" %s" % (ready.get("message"), ready.get("version")))

    def read_stream(self, stream, name, out):
        with open(self.log(name), "ab") as log:
            for raw in stream:
                log.write(raw)
                log.flush()
                line = raw.strip()
                if not line:
                    continue
                try:
                    msg = json.loads(line)
                except ValueError:
                    continue
                msg["_at"] = time.monotonic()
                if msg.get("type") == "event" and msg.get("event_type") == "qos":
                    self.stats.append(msg)
                    data = msg.get("data", {})
                    text = json.dumps(data.get("param"), ensure_ascii=False, separators=(",", ":"))
                    self.say("statistics record %s: %s"
                             % (data.get("id"), text if len(text) <= 150 else text[:147] + "..."), msg["_at"])
                    continue
                if msg.get("type") == "event" and msg.get("event_type") == "agent":
                    # Shown when they come, between the steps that wait.
                    self.say_event(msg)
                out.put(msg)
        out.put(None)

    def next_message(self, q, timeout, what):
        try:
            msg = q.get(timeout=timeout)
        except queue.Empty:
            raise StepFailed("%s: nothing within %.0f s" % (what, timeout))
        if msg is None:
            try:
                self.host.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            raise StepFailed("%s: agenthost closed its output (status %s)" % (what, self.host.returncode))
        return msg

    def send(self, command):
        """Sends the session's next request, which must be command; its reply."""
        if not self.session or self.session[0].get("command") != command:
            raise StepFailed("%s: the session's next request is %s" %
                             (command, self.session[0].get("command") if self.session else "none"))
        request = self.session.pop(0)
        line = json.dumps(request, ensure_ascii=False, separators=(",", ":")) + "\n"
        with open(self.log("agenthost-requests.jsonl"), "a") as f:
            f.write(line)
        self.host.stdin.write(line.encode())
        self.host.stdin.flush()
        if command == "sdk_exit":
            return None
        reply = self.next_message(self.replies, START_TIMEOUT, command + " reply")
        if reply.get("command") != command:
            raise StepFailed("%s: reply to another command: %s" % (command, reply))
        return reply

    def agent_event(self, want, what):
        """The first agent event so far for which want(code, param) holds, or
        the next one to come; an event -1 or -2 at any time ends the demo."""
        def check(msg):
            if msg is Messages.END:
                raise StepFailed("%s: agenthost closed its standard error" % what)
            data = msg.get("data", {})
            code, param = data.get("eventCode"), data.get("param", {})
            if code in (-1, -2):
                raise StepFailed("%s: event %d (%s): %s" % (what, code, AGENT_EVENTS[code], param.get("msg")),
                                 self.log("cloud-double.log") if code == -2 else self.step_log)
            return msg.get("type") == "event" and want(code, param)

        msg = self.errors.find(check, EVENT_TIMEOUT)
        if msg is None:
            raise StepFailed("%s: nothing within %.0f s" % (what, EVENT_TIMEOUT))
        return msg

    def say_event(self, msg):
        data = msg.get("data", {})
        code, param = data.get("eventCode"), data.get("param", {})
        if code == 6:
            t = param.get("type")
            text = "link %s %s, host %s, port %s" % (t, LINK_NAMES.get(t, "?"), param.get("host"), param.get("port"))
        elif isinstance(param, dict) and list(param) == ["msg"]:
            text = "\"%s\"" % param["msg"]
        else:
            text = json.dumps(param, ensure_ascii=False)
        self.say("event %s (%s): %s" % (code, AGENT_EVENTS.get(code, "?"), text), msg["_at"])

    def start_agent(self):
        self.step("sdk_init", self.log("sdk"))
        reply = self.send("sdk_init")
        if reply.get("result") != 0:
            raise StepFailed("sdk_init: %s" % reply.get("message"))
        self.say("sdk_init: %s (log folder %s)" % (reply.get("message"), self.log("sdk")))
        self.step("sdk_start_agent", self.log("sdk"))
        reply = self.send("sdk_start_agent")
        if reply.get("result", -1) < 0:
            raise StepFailed("sdk_start_agent: %s" % reply.get("message"))
        if reply.get("agentId") != self.session_values["AGENT_ID"]:
            raise StepFailed("sdk_start_agent: agent id %s" % reply.get("agentId"))
        self.say("sdk_start_agent: nas1 is agent %d" % reply["agentId"])
        self.agent_event(lambda code, _: code == 0, "event 0")
        reply = self.send("sdk_get_agent_port")
        self.proxy_port = reply.get("port", -1)
        if self.proxy_port <= 0:
            raise StepFailed("sdk_get_agent_port: %s" % reply)
        self.say("sdk_get_agent_port: proxy on 127.0.0.1:%d" % self.proxy_port)

    def relay_link(self):
        self.step("relay link", self.log("sdk"))
        # The relay tunnel may be chosen first: it needs the relay host too.
        self.agent_event(lambda code, p: code == 6 and p.get("type") in (2, 5), "event 6 of the relay link")
        reply = self.send("sdk_get_link_type")
        self.say("sdk_get_link_type: %s \"%s\"" % (reply.get("linkType"), reply.get("linkTypeName")))

    def fetch(self, what, url, expect_sha, extra=(), big=False):
        """curl's figures for one download, written to the folder and hashed
        after the transfer, so the hash never slows it."""
        out = self.path("fetched")
        argv = ["curl", "-sS", "--max-time", str(FETCH_TIMEOUT), "-o", out, "-w", "%{json}"] + list(extra) + [url]
        r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        try:
            info = json.loads(r.stdout.decode() or "{}")
        except ValueError:
            info = {}
        if r.returncode != 0:
            raise StepFailed("%s %s: curl %d: %s" % (what, url, r.returncode, r.stderr.decode().strip()))
        sha = hashlib.sha256(b"").hexdigest()
        if os.path.exists(out):
            sha = sha256_file(out)
            os.unlink(out)
        status, size, secs = info.get("http_code"), info.get("size_download", 0), info.get("time_total", 0.0)
        match = sha == expect_sha
        rate = " (%.0f MB/s)" % (size / secs / 1e6) if big and secs > 0 else ""
        self.say("fetch %s %s: %s, %d bytes, SHA-256 %s, %.3f s%s"
                 % (what, url, status, size, "matches" if match else "DIFFERS", secs, rate))
        if status != 200 or not match:
            raise StepFailed("%s %s: status %s, SHA-256 %s" % (what, url, status, "matches" if match else
                                                              "differs from the file"), self.log("sdk"))
        return size / secs if secs > 0 else 0.0

    def proxy_fetches(self):
        self.step("fetch through the proxy", self.log("sdk"))
        proxy = "http://127.0.0.1:%d" % self.proxy_port
        for i, (name, body) in enumerate(self.small.items()):
            self.fetch("proxy", proxy + name, hashlib.sha256(body).hexdigest())
            if i == 0:
                first = time.monotonic() - self.host_t0
                self.say("aim: agenthost start to the first proxied response %.2f s (aim under 2 s): %s"
                         % (first, "met" if first < 2 else "NOT met"))
        self.big_thread.join()
        direct = ["--cacert", self.path("ca.pem"), "--resolve", "nas1.localhost:%d:127.0.0.1" % self.tls_port]
        direct_url = "https://nas1.localhost:%d/big.bin" % self.tls_port
        best = {"direct": 0.0, "proxy": 0.0}
        # Three times each, alternating: the best of three is steadier on a
        # busy machine.
        for _ in range(3):
            best["direct"] = max(best["direct"], self.fetch("direct", direct_url, self.big_sha, direct, True))
            best["proxy"] = max(best["proxy"], self.fetch("proxy", proxy + "/big.bin", self.big_sha, big=True))
        # Cut, not rounded, to two places: a ratio shown as 0.90 meets the aim.
        ratio = math.floor(100 * best["proxy"] / best["direct"]) / 100 if best["direct"] else 0.0
        load = open("/proc/loadavg").read().split()[:3]
        self.say("aim: 256 MiB through the proxy %.0f MB/s, direct from nginx %.0f MB/s, ratio %.2f "
                 "(aim at least 0.9): %s; load %s" % (best["proxy"] / 1e6, best["direct"] / 1e6, ratio,
                                                      "met" if ratio >= 0.9 else "NOT met", " ".join(load)))

    @staticmethod
    def nginx_lines(log):
        """(request line, agent header, status, bytes) of every logged request."""
        return [tuple((line.split("|") + ["", "", "", ""])[:4]) for line in tail(log, 100000).splitlines()]

    def relay_log(self):
        self.step("nginx log", self.log("nginx-relay-front.log"))
        absolute = "https://nas1.localhost:%d/" % self.tls_port
        lines = self.nginx_lines(self.log("nginx-relay-front.log"))
        proxied = [l for l in lines if l[0].split(" ")[1:2] and l[0].split(" ")[1].startswith(absolute)]
        shown = set()
        for request, agent, status, size in proxied:
            if request not in shown:
                shown.add(request)
                self.say("nginx (relay front) logged: \"%s\" Zv-SDK-Agent: %s -> %s, %s bytes"
                         % (request, agent, status, size))
        wanted = {"GET %s%s HTTP/1.1" % (absolute, p.lstrip("/")) for p in list(self.small) + ["/big.bin"]}
        if not wanted <= shown or any(agent != "zvlinkAgent" for _, agent, _, _ in proxied):
            raise StepFailed("nginx did not log the absolute URL and the agent header of every proxied request")
        cloud = sum(1 for l in lines if l[0].split(" ")[1:2] and l[0].split(" ")[1].startswith("/zenvik/"))
        self.say("nginx (relay front) logged %d proxied requests, %d direct ones and %d of the agent's cloud "
                 "client under /zenvik/ (passed to the double)"
                 % (len(proxied), sum(1 for l in lines if " /big.bin " in l[0]), cloud))

    def tunnel(self):
        self.step("relay tunnel", self.log("sdk"))
        msg = self.agent_event(lambda code, p: code == 6 and p.get("type") == 5, "event 6 of the relay tunnel")
        port = msg["data"]["param"].get("port")
        if port != FIRST_TUNNEL_PORT:
            self.say("tunnel port %s: %d was taken (by another program, or still closing after an earlier run), "
                     "so the next free one is used" % (port, FIRST_TUNNEL_PORT))
        reply = self.send("sdk_get_link_type")
        self.say("sdk_get_link_type: %s \"%s\"" % (reply.get("linkType"), reply.get("linkTypeName")))
        reply = self.send("sdk_get_agent_port")
        self.tunnel_port = reply.get("port", -1)
        self.say("sdk_get_agent_port: %d, the tunnel's own port while it is the current link" % self.tunnel_port)
        if self.tunnel_port <= 0 or self.tunnel_port == self.proxy_port:
            raise StepFailed("sdk_get_agent_port: %s while the relay tunnel is current" % reply)
        self.step("fetch through the tunnel", self.log("sdk"))
        self.fetch("tunnel", "http://127.0.0.1:%d/hello.txt" % self.tunnel_port,
                   hashlib.sha256(self.small["/hello.txt"]).hexdigest())
        for request, agent, status, size in self.nginx_lines(self.log("nginx-nas-http.log")):
            if " /hello.txt " in request:
                self.say("nginx (NAS HTTP port) logged: \"%s\" Zv-SDK-Agent: %s -> %s, %s bytes"
                         % (request, agent, status, size))

    def finish(self):
        self.step("statistics")
        names = sorted({m.get("data", {}).get("id", "?") for m in self.stats})
        self.say("statistics records received: %d (%s)" % (len(self.stats), ", ".join(names) or "none"))
        self.step("clean stop", self.log("sdk"))
        self.send("sdk_exit")
        self.host.stdin.close()
        try:
            status = self.host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise StepFailed("sdk_exit: agenthost still runs after 10 s")
        if status != 0:
            raise StepFailed("sdk_exit: agenthost ended with status %d" % status)
        self.say("sdk_exit: agenthost released the SDK and ended with status 0")

    def check_tools(self):
        missing = [t for t in ("openssl", "curl") if not shutil.which(t)]
        if missing:
            raise StepFailed("%s missing: run bash scripts/setup" % " and ".join(missing))

    def make_folders(self):
        # In memory when the system offers it and no TMPDIR says otherwise:
        # the 256 MiB downloads are then not timed against the disk.
        shm = "/dev/shm" if "TMPDIR" not in os.environ and os.access("/dev/shm", os.W_OK) else None
        self.tmp = tempfile.mkdtemp(prefix="zvdemo-", dir=shm)
        os.makedirs(RUNS, exist_ok=True)
        self.logs = tempfile.mkdtemp(prefix=time.strftime("run-%Y%m%d-%H%M%S-"), dir=RUNS)

    def main(self):
        self.check_tools()
        self.make_folders()
        out("demo: temporary folder %s, logs in %s" % (self.tmp, self.logs))
        self.make_files()
        self.make_ca()
        self.start_nginx()
        self.start_cloud()
        self.launch_nginx()
        self.configure_cloud()
        self.load_session()
        self.start_agenthost()
        self.start_agent()
        self.relay_link()
        self.proxy_fetches()
        self.relay_log()
        self.tunnel()
        self.finish()


def prune_runs():
    try:
        runs = sorted(d for d in os.listdir(RUNS) if d.startswith("run-"))
    except OSError:
        return
    for d in runs[:-KEEP_RUNS]:
        shutil.rmtree(os.path.join(RUNS, d), ignore_errors=True)


def main():
    signal.signal(signal.SIGTERM, raise_stopped)
    signal.signal(signal.SIGHUP, raise_stopped)
    demo = Demo()
    status = 0
    try:
        demo.main()
    except StepFailed as ex:
        out("FAILED at step \"%s\": %s" % (demo.step_name, ex))
        log = ex.log or demo.step_log
        if log:
            if os.path.isdir(log):
                files = sorted(os.path.join(log, f) for f in os.listdir(log))
                log = files[-1] if files else None
        if log and os.path.dirname(log) == demo.log("sdk"):
            # The SDK logs every request: its warnings and errors say more.
            lines = [l for l in tail(log, 100000).splitlines() if "] [W] [" in l or "] [E] [" in l]
            out("last warnings and errors of %s:" % log)
            out("\n".join(lines[-15:]) or "(none)")
        elif log:
            out("last lines of %s:" % log)
            out(tail(log) or "(empty)")
        status = 1
    except (KeyboardInterrupt, Stopped) as ex:
        out("\ninterrupted (%s) at step \"%s\"" % (str(ex) or "Ctrl-C", demo.step_name))
        status = 130
    except Exception:  # noqa: BLE001 - a fault of the driver still cleans up
        out("FAILED at step \"%s\": the driver broke:\n%s" % (demo.step_name, traceback.format_exc()))
        status = 1
    finally:
        # Ctrl-C again while cleaning up must not leave anything behind.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        stopped = demo.stop_all()
        if demo.tmp:
            shutil.rmtree(demo.tmp, ignore_errors=True)
        prune_runs()
        if demo.logs:
            demo.say("stopped%s; temporary folder removed; logs in %s"
                     % ((" " + ", ".join(stopped)) if stopped else " nothing left running", demo.logs))
    out("demo: %s" % {0: "ok", 130: "interrupted"}.get(status, "failed"))
    return status


if __name__ == "__main__":
    sys.exit(main())
