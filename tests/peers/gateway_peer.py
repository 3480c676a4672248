#!/usr/bin/python3
"""Test double of the P2P gateway (python3-cryptography, python3-websockets).

One port, HTTPS with --cert/--key or plain HTTP, serves versions 1 and 2:

  POST /vN/access               the access address and the gateway's clock
  POST /vN/p2psignal/forward    get-nas-config, the P2P configuration (v1)
                                and signalling, answered from a script
  POST /v2/p2psignal/getConfig  the P2P configuration
  POST /v2/datacenter/events    data-centre events, recorded decoded
  GET  /vN/ws                   the signalling WebSocket of the "nas":
                                sealed binary frames are echoed sealed,
                                except answers to held "app" messages

While a "nas" is logged in over /ws, an "app" forward of a signalling
message that no script answers is carried to it as a sealed frame
{"code":0,"msg_id":ID,"data":SIGNAL} and the POST is held until the "nas"
sends a frame with "msg_type" "response" and the same "msg_id" (within the
hold time, 10 s; else 504 "nas did not answer"). The answer to the POST is
{"code":0,"msg_id":ID,"data":<the answer's "data">}. A "nas" response that
pairs with no held message is recorded as "unpaired" and not echoed.

Every request must carry the four account headers. The double opens them
with the NAS's private key (--nas-key) and the account-id key
(--account-key): ACCOUNT_AUTH_ID must open to the NAS id (--nas-id),
ACCOUNT_ENCRY_KEY gives the session key S, ACCOUNT_AUTH_TOKEN is checked
(v1: "<nasId>_<rand>" under RSA; v2: the exact compact JSON of build,
expire_time, msg_id, nonce, platform, sdk_version under S), the nonce is
never accepted twice, the expire time must lie ahead of the double's own
clock by at most 300 s (except on access, whose reply teaches the clock), the
token's msg_id must be the body's. The body must open under S to compact
JSON with sorted keys and a final line feed. Replies are sealed under S
(nonce, ciphertext, tag). /ws checks GATEWAY_WEBSOCKET_LOGIN likewise (field
order, nonce, expire time, a session id above every one seen). A failed
check is answered 403 with the text "check failed: <what>".

Control port, one JSON object per line, one answer line each:
  {"cmd":"set","kind":K,"reply":OBJ}   reply of access, nas_config, config,
                                       events or signal
  {"cmd":"signal","answers":[...]}     replies for the next signalling
                                       messages, in order
  {"cmd":"fault","kind":K,"fault":F,...} optional "count" and "after" (requests
     passed over first); F one of slow
     ("delay" s), drop, midbody, status ("status", "body"), plain, flip,
     otherkey, notjson, deep
  {"cmd":"clock","ahead":S}            the double's clock S seconds ahead
  {"cmd":"server_time","mode":M}       own (default), zero or omit in the
                                       access reply
  {"cmd":"ws","refuse":N,"drop_after":N} refuse the next N logins; close
                                       the TCP connection after N frames
  {"cmd":"hold","seconds":S}           how long an "app" forward waits
  {"cmd":"requests"} / {"cmd":"reset"}
Prints "ready gateway=<port> control=<port>" once listening.
"""

import argparse
import base64
import json
import os
import re
import socket
import socketserver
import ssl
import threading
import time

import peer_http
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from peer_http import Server, read_body, read_head
from websockets.connection import State
from websockets.frames import Opcode
from websockets.server import ServerConnection

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
LOGIN = re.compile(r"^uuid=([^&]*)&svc_cluster_id=([^&]*)&replay_nonce=([^&]*)&replay_expire_time=(\d+)"
                   r"&replay_timestamp=(\d+)&session_id=(\d+)$")
TOKEN_KEYS = ["build", "expire_time", "msg_id", "nonce", "platform", "sdk_version"]
WINDOW_MS = 300000
SLACK_MS = 3000

lock = threading.Lock()
state = {}
args = None
nas_key = None


def log(*items):
    print(*items, flush=True)


def reset():
    with lock:
        state.update({"replies": {}, "answers": [], "faults": {}, "ahead": 0.0, "server_time": "own",
                      "ws_refuse": 0, "ws_drop_after": 0, "nonces": set(), "session": 0, "requests": [],
                      "hold": 10.0, "held": {}, "unpaired": []})


class NasLink:
    """The logged-in "nas" WebSocket; its connection is used under its lock."""

    def __init__(self, conn, sock, key):
        self.conn, self.sock, self.key = conn, sock, key
        self.lock = threading.Lock()

    def flush(self):
        for data in self.conn.data_to_send():
            if data:
                self.sock.sendall(data)

    def send(self, value):
        with self.lock:
            self.conn.send_binary(seal(self.key, (compact(value) + "\n").encode()))
            self.flush()


def carry_to_nas(version, body, msg_id):
    """The "nas"'s answer to an "app" message, None without a "nas", or
    False when it did not answer in time."""
    with lock:
        nas = state.get("nas")
        hold = state["hold"]
        if nas is None:
            return None
        waiter = {"event": threading.Event(), "answer": None}
        state["held"][msg_id] = waiter
    try:
        signal = body.get("message") if version == 1 else body.get("data")
        nas.send({"code": 0, "msg_id": msg_id, "data": signal})
        if not waiter["event"].wait(hold):
            return False
        return {"code": 0, "msg_id": msg_id, "data": waiter["answer"].get("data")}
    except OSError:
        return False
    finally:
        with lock:
            state["held"].pop(msg_id, None)


def take_nas_answer(plain):
    """True when a "nas" frame is a response (paired or recorded)."""
    try:
        value = json.loads(plain.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return False
    if not isinstance(value, dict) or value.get("msg_type") != "response":
        return False
    msg_id = value.get("msg_id")
    with lock:
        waiter = state["held"].get(msg_id) if isinstance(msg_id, str) else None
        if waiter is None or waiter["answer"] is not None:
            state["unpaired"].append(msg_id)
            return True
        waiter["answer"] = value
    waiter["event"].set()
    return True


def now_ms():
    with lock:
        ahead = state["ahead"]
    return int((time.time() + ahead) * 1000)


def compact(value):
    """The client's compact form: keys sorted by their bytes, no blanks."""
    if isinstance(value, dict):
        items = sorted(value.items(), key=lambda kv: kv[0].encode())
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + compact(v) for k, v in items) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


class CheckFailed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise CheckFailed(what)


def b64(text, what):
    try:
        return base64.b64decode(text, validate=True)
    except (ValueError, TypeError):
        raise CheckFailed(what + " is not Base64")


def open_sealed(key, raw, what):
    check(len(raw) >= 28, what + " shorter than 28 bytes")
    try:
        return AESGCM(key).decrypt(raw[:12], raw[12:], None)
    except Exception:  # noqa: BLE001 - any failure is the finding
        raise CheckFailed(what + " does not open under the session key")


def seal(key, data):
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, data, None)


def compact_json(text, what):
    try:
        value = json.loads(text)
    except ValueError:
        raise CheckFailed(what + " is not JSON")
    check(text == compact(value) + "\n", what + " is not compact sorted JSON with a final line feed")
    return value


def take_nonce(nonce, what):
    with lock:
        check(nonce not in state["nonces"], what + " nonce used before")
        state["nonces"].add(nonce)


def check_nonce_form(nonce, what):
    check(isinstance(nonce, str) and UUID4.match(b64(nonce, what + " nonce").decode("latin-1")),
          what + " nonce is not Base64 of a UUID")


def check_expire(expire, what):
    check(isinstance(expire, int) and not isinstance(expire, bool), what + " expire_time is not an integer")
    now = now_ms()
    check(expire > now, what + " expire_time has passed")
    check(expire <= now + WINDOW_MS + SLACK_MS, what + " expire_time too far ahead")


def open_account(headers, version, kind):
    """The session key and the token's msg_id, after every header check."""
    for name in ("account_auth_id", "account_auth_rand", "account_encry_key", "account_auth_token"):
        check(name in headers, name.upper() + " missing")
    raw_id = b64(headers["account_auth_id"], "ACCOUNT_AUTH_ID")
    check(len(raw_id) >= 29 and raw_id[0] == 0, "ACCOUNT_AUTH_ID form")
    try:
        nas_id = AESGCM(args.account_key.encode()).decrypt(raw_id[1:13], raw_id[13:], None).decode()
    except Exception:  # noqa: BLE001
        raise CheckFailed("ACCOUNT_AUTH_ID does not open under the account-id key")
    check(nas_id == args.nas_id, "ACCOUNT_AUTH_ID names another NAS")
    rand = headers["account_auth_rand"]
    check(re.match(r"^[a-z]{16}$", rand) is not None, "ACCOUNT_AUTH_RAND form")
    try:
        key = nas_key.decrypt(b64(headers["account_encry_key"], "ACCOUNT_ENCRY_KEY"), padding.PKCS1v15())
    except CheckFailed:
        raise
    except Exception:  # noqa: BLE001
        raise CheckFailed("ACCOUNT_ENCRY_KEY does not open with the NAS key")
    check(len(key) == 32, "session key is not 32 bytes")
    raw_token = b64(headers["account_auth_token"], "ACCOUNT_AUTH_TOKEN")
    token = None
    if version == 1:
        try:
            text = nas_key.decrypt(raw_token, padding.PKCS1v15()).decode()
        except Exception:  # noqa: BLE001
            raise CheckFailed("token does not open with the NAS key")
        check(text == args.nas_id + "_" + rand, "token is not <nasId>_<rand>")
        return key, None, text
    text = open_sealed(key, raw_token, "token").decode("utf-8", "replace")
    token = compact_json(text, "token")
    check(isinstance(token, dict) and list(token) == TOKEN_KEYS and sorted(token) == TOKEN_KEYS, "token members")
    check(isinstance(token["build"], int), "token build is not a number")
    check(isinstance(token["msg_id"], str) and token["msg_id"] != "", "token msg_id")
    check_nonce_form(token["nonce"], "token")
    take_nonce(token["nonce"], "token")
    if kind != "access":
        check_expire(token["expire_time"], "token")
    return key, token["msg_id"], token


def check_anti_replay(body, what):
    anti = body.get("anti_replay")
    check(isinstance(anti, dict) and sorted(anti) == ["expire_time", "nonce"], what + " anti_replay members")
    check_nonce_form(anti["nonce"], what + " anti_replay")
    take_nonce(anti["nonce"], what + " anti_replay")
    check_expire(anti["expire_time"], what + " anti_replay")


def check_msg_id(body, version, token_msg_id):
    name = "msgid" if version == 1 else "msg_id"
    other = "msg_id" if version == 1 else "msgid"
    check(isinstance(body.get(name), str), "body has no " + name)
    check(other not in body, "body carries " + other + " under version %d" % version)
    if token_msg_id is not None:
        check(body[name] == token_msg_id, "token msg_id is not the body's")
    return body[name]


def default_config(version):
    sdk = {"p2p_start": 1, "p2p_start_interval": 20000, "pg_p2p_start": 0, "p2p_hole_check_interval": 30000,
           "p2p_heart_interval": 2000, "p2p_link_strategy": 1, "check_heart_timeout": 5000,
           "p2p_heart_fail_max": 3, "data_report_mute": 1, "high_level": ["a"], "normal_level": ["b"],
           "low_level": [], "lowest_level": ["c", "d"]}
    hole = {"p2p_stun_url": "stun.double.test", "p2p_stun_port": 3479, "p2p_hole_punch_high_ttl": 60}
    config = {"p2p_sdk_config": sdk, "p2p_hole_punch_config": hole}
    if version == 1:
        return {"code": 0, "server_time": now_ms() // 1000, "message": config}
    return {"code": 0, "server_time": now_ms() // 1000, "data": {"p2p_config": config}}


def reply_for(kind, version, body, port, scheme):
    with lock:
        scripted = state["replies"].get(kind)
        mode = state["server_time"]
    if kind == "signal":
        with lock:
            answers = state["answers"]
            answer = answers.pop(0) if answers else None
        if answer is not None:
            return answer
    if scripted is not None:
        return json.loads(json.dumps(scripted))
    if kind == "access":
        data = {"url": "%s://%s:%d" % (scheme, args.advertise or args.host, port), "ip": args.host, "port": port}
        if mode == "own":
            data["server_time"] = now_ms() // 1000
        elif mode == "zero":
            data["server_time"] = 0
        return {"code": 0, "data": data}
    if kind == "nas_config":
        return {"code": 0, "data": {"data": {"enable_p2p": True, "enable_xquic": True, "sdk_version": "V2.3.6-nas"}}}
    if kind == "config":
        return default_config(version)
    if kind == "events":
        return {"code": 0}
    return {"code": 0, "data": {"echo": body}}


def classify(version, endpoint, body):
    """The kind of a request, with the checks of its body."""
    if endpoint == "access":
        check(sorted(body) == ["client_type", "svc_cluster_id", "uuid"], "access body members")
        check(body["svc_cluster_id"] == args.nas_id, "access svc_cluster_id is not the NAS id")
        return "access"
    if endpoint == "datacenter/events":
        check(sorted(body) == ["common", "events"], "events body members")
        return "events"
    # The app side's signalling envelope names no service type.
    check(body.get("service_type", "p2psignal") == "p2psignal", "service_type is not p2psignal")
    if endpoint == "p2psignal/getConfig":
        check("service_type" in body, "configuration request without service_type")
        check(body.get("message") == {"type": "p2p_config"}, "getConfig message")
        return "config"
    signal = body.get("message") if version == 1 else body.get("data")
    if version == 1 and signal == {"type": "p2p_config"}:
        check("service_type" in body, "configuration request without service_type")
        return "config"
    check(isinstance(signal, dict), "forward body has no signal under " + ("message" if version == 1 else "data"))
    data = signal.get("data")
    if isinstance(data, dict) and data.get("control_signaling") == "get-nas-config":
        check("service_type" in body, "get-nas-config without service_type")
        check(signal.get("to_id") == args.nas_id and body.get("directforward") == {"touuid": args.nas_id},
              "get-nas-config is not addressed to the NAS")
        return "nas_config"
    return "signal"


def take_fault(kind):
    with lock:
        fault = state["faults"].get(kind)
        if not fault:
            return None
        if fault.get("after", 0) > 0:
            fault["after"] -= 1
            return None
        if "count" in fault:
            if fault["count"] <= 0:
                return None
            fault["count"] -= 1
        return dict(fault)


def http_reply(sock, status, payload, ctype="application/octet-stream"):
    reason = {200: "OK", 403: "Forbidden", 404: "Not Found", 503: "Service Unavailable"}.get(status, "Status")
    head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (status, reason, ctype,
                                                                                 len(payload))
    sock.sendall(head.encode() + payload)


class Handler(socketserver.BaseRequestHandler):
    context = None
    scheme = "http"

    def handle(self):
        sock = self.request
        try:
            if self.context is not None:
                sock = self.context.wrap_socket(sock, server_side=True)
            buf = b""
            while True:
                got = read_head(sock, buf)
                if got is None:
                    return
                method, target, pairs, head, buf = got
                headers = {}
                for name, value in pairs:
                    headers.setdefault(name.lower(), value)
                path = target.split("?")[0]
                match = re.match(r"^/v([12])/(access|p2psignal/forward|p2psignal/getConfig|datacenter/events|ws)$",
                                 path)
                if match and match.group(2) == "ws":
                    self.websocket(sock, head, buf, headers, int(match.group(1)))
                    return
                got = read_body(sock, buf, pairs)
                if got is None:
                    return
                body, buf = got
                if not match:
                    http_reply(sock, 404, b"no such path", "text/plain")
                    continue
                if not self.answer(sock, method, int(match.group(1)), match.group(2), headers, body):
                    return
        except (OSError, ValueError, ssl.SSLError):
            return
        except Exception as ex:  # noqa: BLE001 - a bad request ends its connection, never the double
            log("handler error", repr(ex))
            return
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def answer(self, sock, method, version, endpoint, headers, raw):
        rec = {"version": version, "endpoint": endpoint, "method": method, "kind": None, "error": None,
               "headers": sorted(headers), "content_type": headers.get("content-type")}
        key = None
        try:
            check(method == "POST", "method is not POST")
            check(headers.get("content-type") == "application/json", "Content-Type is not application/json")
            check((endpoint in ("p2psignal/getConfig", "datacenter/events")) <= (version == 2),
                  "no such endpoint under version 1")
            key, token_msg_id, token = open_account(headers, version, "access" if endpoint == "access" else "")
            rec["token"] = token
            text = open_sealed(key, raw, "body").decode("utf-8", "replace")
            rec["text"] = text
            body = compact_json(text, "body")
            check(isinstance(body, dict), "body is not an object")
            rec["body"] = body
            kind = classify(version, endpoint, body)
            rec["kind"] = kind
            if kind not in ("access", "events"):
                rec["msg_id"] = check_msg_id(body, version, token_msg_id)
            elif token_msg_id is not None:
                check(len(token_msg_id) > 37 and UUID4.match(token_msg_id[-36:]) is not None
                      and token_msg_id[-37] == "-",
                      "token msg_id is not <local id>-<uuid>")
            if kind == "config" or (version == 1 and kind in ("nas_config", "signal")):
                check_anti_replay(body, "body")
            elif kind in ("nas_config", "signal"):
                check("anti_replay" not in body, "anti_replay under version 2")
        except CheckFailed as failed:
            rec["error"] = str(failed)
            with lock:
                state["requests"].append(rec)
            log("refused", endpoint, str(failed))
            http_reply(sock, 403, ("check failed: " + str(failed)).encode(), "text/plain")
            return True
        carried = None
        if kind == "signal":
            with lock:
                scripted = bool(state["answers"]) or "signal" in state["replies"]
            if not scripted:
                carried = carry_to_nas(version, body, rec["msg_id"])
        if carried is False:
            with lock:
                state["requests"].append(rec)
            log("request", version, endpoint, kind, "nas did not answer")
            http_reply(sock, 504, b"nas did not answer", "text/plain")
            return True
        reply = carried or reply_for(kind, version, body, self.server.server_address[1], self.scheme)
        if isinstance(reply, dict) and kind != "access" and "msg_id" not in reply and "msg_id" in rec:
            reply["msg_id"] = rec["msg_id"]
        fault = take_fault(kind)
        rec["fault"] = fault["fault"] if fault else None
        with lock:
            state["requests"].append(rec)
        log("request", version, endpoint, kind, "fault=%s" % rec["fault"])
        name = fault["fault"] if fault else None
        text = compact(reply) + "\n"
        if name == "notjson":
            text = "not json at all"
        elif name == "deep":
            text = "[" * 100000 + "]" * 100000
        payload = text.encode()
        if name == "slow":
            time.sleep(float(fault.get("delay", 1)))
        if name == "drop":
            return False
        if name == "status":
            http_reply(sock, int(fault.get("status", 503)), fault.get("body", "").encode(), "text/html")
            return True
        if name == "otherkey":
            payload = seal(os.urandom(32), payload)
        elif name != "plain":
            payload = seal(key, payload)
            if name == "flip":
                payload = payload[:-1] + bytes([payload[-1] ^ 1])
        if name == "midbody":
            head = "HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(payload)
            sock.sendall(head.encode() + payload[: len(payload) // 2])
            time.sleep(0.05)
            return False
        http_reply(sock, 200, payload)
        return True

    def websocket(self, sock, head, rest, headers, version):
        rec = {"version": version, "endpoint": "ws", "kind": "ws", "error": None, "frames": []}
        try:
            key, _, token = open_account(headers, version, "ws")
            rec["token"] = token
            check("gateway_websocket_login" in headers, "GATEWAY_WEBSOCKET_LOGIN missing")
            login = open_sealed(key, b64(headers["gateway_websocket_login"], "GATEWAY_WEBSOCKET_LOGIN"),
                                "login").decode("utf-8", "replace")
            rec["login"] = login
            fields = LOGIN.match(login)
            check(fields is not None, "login fields or their order")
            check(fields.group(1) == args.nas_id and fields.group(2) == args.nas_id, "login uuid")
            check_nonce_form(fields.group(3), "login")
            take_nonce(fields.group(3), "login")
            check_expire(int(fields.group(4)), "login")
            session = int(fields.group(6))
            with lock:
                check(session > state["session"], "login session id not rising")
                state["session"] = session
                refuse = state["ws_refuse"] > 0
                if refuse:
                    state["ws_refuse"] -= 1
                drop_after = state["ws_drop_after"]
            check(not refuse, "login refused by the test")
        except CheckFailed as failed:
            rec["error"] = str(failed)
            with lock:
                state["requests"].append(rec)
            log("refused ws", str(failed))
            http_reply(sock, 403, ("check failed: " + str(failed)).encode(), "text/plain")
            return
        with lock:
            state["requests"].append(rec)
        conn = ServerConnection(max_size=None)
        conn.receive_data(head)
        request = [e for e in conn.events_received()][0]
        conn.send_response(conn.accept(request))
        for data in conn.data_to_send():
            sock.sendall(data)
        conn.receive_data(rest)
        link = NasLink(conn, sock, key)
        with lock:
            state["nas"] = link
        try:
            self.nas_frames(link, rec, drop_after)
        finally:
            with lock:
                if state.get("nas") is link:
                    state.pop("nas")

    @staticmethod
    def nas_frames(link, rec, drop_after):
        conn, sock, key = link.conn, link.sock, link.key
        message = b""
        frames = 0
        while True:
            with link.lock:
                for event in conn.events_received():
                    if event.opcode in (Opcode.BINARY, Opcode.TEXT, Opcode.CONT):
                        message += event.data
                        if not event.fin:
                            continue
                        sealed, message = message, b""
                        try:
                            plain = open_sealed(key, sealed, "frame")
                        except CheckFailed as failed:
                            rec["frames"].append(str(failed))
                            conn.send_close(1008, str(failed))
                            continue
                        rec["frames"].append(len(plain))
                        if not take_nas_answer(plain):
                            conn.send_binary(seal(key, plain))
                        frames += 1
                link.flush()
                closed = conn.state is State.CLOSED or conn.state is State.CLOSING
            if drop_after and frames >= drop_after:
                log("ws dropped after", frames)
                sock.shutdown(socket.SHUT_RDWR)
                return
            if closed:
                return
            data = sock.recv(1 << 20)
            if not data:
                return
            with link.lock:
                conn.receive_data(data)


class ControlHandler(peer_http.ControlHandler):
    @staticmethod
    def command(cmd):
        name = cmd.get("cmd")
        if name == "reset":
            reset()
            return {"ok": True}
        with lock:
            if name == "set":
                state["replies"][cmd["kind"]] = cmd["reply"]
            elif name == "signal":
                state["answers"] = list(cmd.get("answers", []))
            elif name == "fault":
                state["faults"][cmd["kind"]] = {k: v for k, v in cmd.items() if k not in ("cmd", "kind")}
            elif name == "clock":
                state["ahead"] = float(cmd.get("ahead", 0))
            elif name == "server_time":
                state["server_time"] = cmd.get("mode", "own")
            elif name == "ws":
                state["ws_refuse"] = int(cmd.get("refuse", 0))
                state["ws_drop_after"] = int(cmd.get("drop_after", 0))
            elif name == "hold":
                state["hold"] = float(cmd.get("seconds", 10))
            elif name == "requests":
                return {"requests": state["requests"], "unpaired": state["unpaired"]}
            else:
                return {"error": "unknown command"}
        return {"ok": True}


def main():
    global args, nas_key
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", help="TLS certificate chain (PEM); plain HTTP without it")
    parser.add_argument("--key", help="TLS private key (PEM)")
    parser.add_argument("--nas-key", required=True, help="the NAS's RSA private key (PEM)")
    parser.add_argument("--account-key", required=True, help="the account-id key, 32 characters")
    parser.add_argument("--nas-id", required=True)
    parser.add_argument("--host", default="127.0.0.1", help="address of the gateway port (control: loopback)")
    parser.add_argument("--advertise", help="the host name the access reply gives (default: --host)")
    args = parser.parse_args()
    reset()
    with open(args.nas_key, "rb") as f:
        nas_key = serialization.load_pem_private_key(f.read(), password=None)

    class Gateway(Handler):
        pass

    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        Gateway.context, Gateway.scheme = context, "https"
    servers = [Server((args.host, 0), Gateway), Server(("127.0.0.1", 0), ControlHandler)]
    peer_http.serve(servers, lambda ports: log("ready gateway=%d control=%d" % ports))


if __name__ == "__main__":
    main()
