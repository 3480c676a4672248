#!/usr/bin/python3
"""Test double of the maker's cloud service (python3-cryptography).

Serves the cloud endpoints on two loopback ports, one over HTTPS and one over
plain HTTP, and a control port that speaks JSON lines:

  GET  /zenvik/v1/verify/heartbeat              {"code":200,"msg":"ok"}
  GET  /zenvik/v1/connect/zvlink/p2pinfo        the link information record
  POST /zenvik/v1/connect/zvlink/congest/report {"code":200,"msg":"ok"}
  POST /api/p2p/v2/ta/nodeInfo/byAlias          the NAS network information

Over plain HTTP a request built with the envelope carries the NAS token and
its AES key under the NAS's RSA key; the double opens both with the NAS's
private key (--nas-key) and checks the envelope byte for byte: the MD5 header
of the token, the sealed body and its SHA-256, and the compact JSON form
(no white space, keys sorted, final line feed). The congestion report is then
answered under the request's key. Every request is recorded, decoded, with
the faults found in it ("errors"); a request with errors is answered with
code 400.

Control commands, one JSON object per line, each answered by one line:
  {"cmd":"set","path":P,"reply":OBJ}      the reply object of a path
  {"cmd":"fault","path":P,"fault":F,...}  a fault on a path, optional "count"
                                          (requests it applies to) and "p"
                                          (probability); F is one of
     slow (then "delay" seconds, then the reply), drop (close before the
     reply), midbody (close inside the body), status ("status" and raw
     "body"), raw (200 with the raw "body"), plain (an encrypted reply sent
     plain), flip (an encrypted reply with a flipped tag), pad (the reply with
     a member "pad" of "size" characters)
  {"cmd":"tokens","accept":[...]}         other tokens get 401 "token expired"
  {"cmd":"tunnel","peerKey":K,"key":S,...} the link information of a relay
                                          tunnel (start type 0): "authKey" is S
                                          sealed under K (AES-128-ECB, PKCS#7,
                                          Base64); "clientId", "httpPort",
                                          "svrAddr", "svrName", "relayAddr" as
                                          given, "data" merged in last
  {"cmd":"reset"}                         replies, faults, tokens and log
  {"cmd":"requests"}                      {"requests":[...]} in arrival order
The environment variable CLOUD_PEER_FAIL (a comma-separated list of paths, or
"all") makes those paths answer 503 from the start, and again after a reset.
Prints "ready https=<port> http=<port> control=<port>" once listening.
"""

import argparse
import base64
import hashlib
import json
import os
import random
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse

import peer_http
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives import padding as sympadding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from peer_http import Server, read_body, read_head

HEARTBEAT = "/zenvik/v1/verify/heartbeat"
LINKINFO = "/zenvik/v1/connect/zvlink/p2pinfo"
CONGEST = "/zenvik/v1/connect/zvlink/congest/report"
NODEINFO = "/api/p2p/v2/ta/nodeInfo/byAlias"

DEFAULT_REPLIES = {
    HEARTBEAT: {"code": 200, "msg": "ok"},
    LINKINFO: {"code": 200, "msg": "ok", "data": {"authKey": "double-auth", "bwSamplesTime": 10000}},
    CONGEST: {"code": 200, "msg": "ok"},
    NODEINFO: {"code": 200, "msg": "ok", "data": {"alias": "nas1", "relayDomain": "relay.test"}},
}

lock = threading.Lock()
state = {}


def env_faults():
    """The faults that CLOUD_PEER_FAIL asks for: 503 on the paths it names."""
    names = [n.strip() for n in os.environ.get("CLOUD_PEER_FAIL", "").split(",") if n.strip()]
    paths = DEFAULT_REPLIES.keys() if "all" in names else names
    body = compact({"code": 503, "msg": "failing by CLOUD_PEER_FAIL"})
    return {p: {"fault": "status", "status": 503, "body": body} for p in paths}


def reset():
    with lock:
        state["replies"] = json.loads(json.dumps(DEFAULT_REPLIES))
        state["faults"] = env_faults()
        state["accept"] = None
        state["requests"] = []
        state["keys"] = {}


def log(*args):
    print(*args, flush=True)


def compact(value):
    """The compact form the client writes: sorted keys, no blanks, final LF."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False) + "\n"


def compact_bytes(value):
    # Keys sorted by their UTF-8 bytes, as the client's writer sorts them.
    if isinstance(value, dict):
        items = sorted(value.items(), key=lambda kv: kv[0].encode())
        return "{" + ",".join(json.dumps(k) + ":" + compact_bytes(v) for k, v in items) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact_bytes(v) for v in value) + "]"
    return json.dumps(value)


def check_compact(text, what, errors):
    try:
        value = json.loads(text)
    except ValueError:
        errors.append(what + " is not JSON")
        return None
    if text != compact_bytes(value) + "\n":
        errors.append(what + " is not compact sorted JSON with a final line feed")
    return value


class NasKey:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.key = serialization.load_pem_private_key(f.read(), password=None)

    def open(self, b64):
        return self.key.decrypt(base64.b64decode(b64, validate=True), padding.PKCS1v15())


def take_fault(path):
    """The fault to apply to this request of path, or None."""
    with lock:
        fault = state["faults"].get(path)
        if not fault:
            return None
        if "p" in fault and random.random() >= fault["p"]:
            return None
        if "count" in fault:
            if fault["count"] <= 0:
                return None
            fault["count"] -= 1
        return dict(fault)


def decode_request(scheme, method, target, headers, body, nas):
    """The request as the double understood it, with what it found wrong."""
    path, _, query = target.partition("?")
    rec = {"scheme": scheme, "method": method, "path": path, "query": query, "time": time.monotonic(),
           "headers": {k.lower(): v for k, v in headers}, "errors": []}
    errors = rec["errors"]
    h = rec["headers"]
    if h.get("content-type") != "application/json":
        errors.append("Content-Type is not application/json")
    if path != NODEINFO and h.get("zv-sdk-agent") != "zvlinkAgent":
        errors.append("Zv-SDK-Agent is not zvlinkAgent")
    rec["platform"] = h.get("sec-ch-ua-platform")
    params = urllib.parse.parse_qs(query, keep_blank_values=True)
    if "token" in params:
        rec["token"] = params["token"][0]
    rec["raw_body"] = body.decode("utf-8", "replace")
    rec["body"] = rec["raw_body"]
    sealed = "x-zenvik-security-code" in h or "x-zenvik-token" in h or "x-zenvik-security-key" in h
    rec["sealed"] = sealed
    if scheme == "http" and path in (LINKINFO, CONGEST) and not sealed:
        errors.append("plain HTTP request without the envelope")
    if sealed:
        if "token" in params:
            errors.append("token in the query of a sealed request")
        try:
            key = nas.open(h.get("x-zenvik-security-code", "")).decode()
            token = nas.open(h.get("x-zenvik-token", "")).decode()
        except Exception as ex:  # noqa: BLE001 - any failure is a finding
            errors.append("RSA headers do not open: %r" % ex)
            return rec
        rec["key"] = key
        rec["token"] = token
        if len(key) != 32 or any(c not in "0123456789abcdef" for c in key):
            errors.append("AES key is not 32 lower-case hexadecimal digits")
        with lock:
            # A resend carries the same sealed request again; any other
            # request must come with a key of its own.
            seen = state["keys"].get(key)
            if seen is not None and seen != (h.get("x-zenvik-token"), body):
                errors.append("AES key used before")
            state["keys"][key] = (h.get("x-zenvik-token"), body)
        rec["consistent"] = h.get("x-zenvik-security-key") == hashlib.md5(token.encode()).hexdigest()
        if not rec["consistent"]:
            errors.append("x-zenvik-security-key is not the MD5 of the token")
        envelope = check_compact(body.decode("utf-8", "replace"), "envelope", errors)
        if not isinstance(envelope, dict) or sorted(envelope) != ["encrypt_req_body", "req_body_sha256"]:
            errors.append("envelope members are not encrypt_req_body and req_body_sha256")
            return rec
        try:
            raw = base64.b64decode(envelope["encrypt_req_body"], validate=True)
            if len(raw) < 28:
                raise ValueError("sealed body shorter than 28 bytes")
            plain = AESGCM(key.encode()).decrypt(raw[:12], raw[12:], None)
        except Exception as ex:  # noqa: BLE001
            errors.append("sealed body does not open: %r" % ex)
            return rec
        rec["body"] = plain.decode("utf-8", "replace")
        if envelope["req_body_sha256"] != hashlib.sha256(plain).hexdigest():
            errors.append("req_body_sha256 is not the SHA-256 of the body")
    if path == CONGEST:
        outer = check_compact(rec["body"], "congestion body", errors)
        if isinstance(outer, dict) and isinstance(outer.get("congestInfo"), str):
            inner = check_compact(outer["congestInfo"], "congestInfo", errors)
            rec["congest"] = inner
        else:
            errors.append("congestInfo is not a string")
    if path == NODEINFO:
        check_compact(rec["body"], "nodeInfo body", errors)
    return rec


def tunnel_link_info(cmd):
    """The link information that starts a relay tunnel."""
    padder = sympadding.PKCS7(128).padder()
    plain = padder.update(cmd["key"].encode()) + padder.finalize()
    enc = Cipher(algorithms.AES(cmd["peerKey"].encode()), modes.ECB()).encryptor()
    sealed = enc.update(plain) + enc.finalize()
    data = {"authKey": base64.b64encode(sealed).decode(), "clientId": cmd.get("clientId", ""),
            "nasListenPort": {"httpPort": cmd.get("httpPort", 0), "httpsPort": 0},
            "svrAddr": cmd.get("svrAddr", ""), "svrName": cmd.get("svrName", ""),
            "relayAddr": cmd.get("relayAddr", ""), "zvP2pConfig": {"startType": 0}}
    data.update(cmd.get("data", {}))
    return {"code": 200, "msg": "ok", "data": data}


def seal_reply(text, key, flip=False):
    nonce = os.urandom(12)
    sealed = bytearray(nonce + AESGCM(key.encode()).encrypt(nonce, text.encode(), None))
    if flip:
        sealed[-1] ^= 0x01
    return compact({"encrypt_resp_body": base64.b64encode(bytes(sealed)).decode()})


class HttpHandler(socketserver.BaseRequestHandler):
    scheme = "http"
    context = None
    nas = None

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
                method, target, headers, _, buf = got
                got = read_body(sock, buf, headers)
                if got is None:
                    return
                body, buf = got
                if not self.answer(sock, method, target, headers, body):
                    return
        except (OSError, ValueError, ssl.SSLError):
            return
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def answer(self, sock, method, target, headers, body):
        rec = decode_request(self.scheme, method, target, headers, body, self.nas)
        path = rec["path"]
        fault = take_fault(path)
        rec["fault"] = fault["fault"] if fault else None
        with lock:
            state["requests"].append(rec)
            reply = json.loads(json.dumps(state["replies"].get(path, {"code": 404, "msg": "no such path"})))
            accept = state["accept"]
        log("request", self.scheme, method, path, "fault=%s" % rec["fault"], "errors=%d" % len(rec["errors"]))
        if rec["errors"]:
            reply = {"code": 400, "msg": "; ".join(rec["errors"])}
        elif accept is not None and rec.get("token") not in accept:
            reply = {"code": 401, "msg": "token expired"}
        status = 200
        kind = fault["fault"] if fault else None
        if kind == "slow":
            time.sleep(float(fault.get("delay", 1)))
        if kind == "drop":
            return False
        if kind == "pad":
            reply["pad"] = "x" * int(fault.get("size", 0))
        text = compact(reply)
        encrypted = self.scheme == "http" and path == CONGEST and "key" in rec
        if kind == "status":
            status, text = int(fault.get("status", 500)), fault.get("body", "")
        elif kind == "raw":
            text = fault.get("body", "")
        elif encrypted and kind != "plain":
            text = seal_reply(text, rec["key"], flip=(kind == "flip"))
        payload = text.encode()
        reason = {200: "OK", 500: "Internal Server Error", 503: "Service Unavailable"}.get(status, "Status")
        head = ("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
                % (status, reason, "text/html" if text.startswith("<") else "application/json",
                   len(payload))).encode()
        if kind == "midbody":
            sock.sendall(head + payload[: len(payload) // 2])
            time.sleep(0.05)
            return False
        sock.sendall(head + payload)
        return True


class ControlHandler(peer_http.ControlHandler):
    @staticmethod
    def command(cmd):
        name = cmd.get("cmd")
        with lock:
            if name == "set":
                state["replies"][cmd["path"]] = cmd["reply"]
            elif name == "fault":
                fault = {k: v for k, v in cmd.items() if k not in ("cmd", "path")}
                state["faults"][cmd["path"]] = fault
            elif name == "tokens":
                state["accept"] = cmd.get("accept")
            elif name == "tunnel":
                state["replies"][LINKINFO] = tunnel_link_info(cmd)
            elif name == "requests":
                return {"requests": state["requests"]}
            elif name != "reset":
                return {"error": "unknown command"}
        if name == "reset":
            reset()
        return {"ok": True}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True, help="TLS certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="TLS private key (PEM)")
    parser.add_argument("--nas-key", required=True, help="the NAS's RSA private key (PEM)")
    parser.add_argument("--host", default="127.0.0.1", help="address of the service ports (control: loopback)")
    args = parser.parse_args()

    reset()
    nas = NasKey(args.nas_key)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    class Https(HttpHandler):
        pass

    Https.scheme, Https.context, Https.nas = "https", context, nas

    class Plain(HttpHandler):
        pass

    Plain.nas = nas
    servers = [Server((args.host, 0), Https), Server((args.host, 0), Plain),
               Server(("127.0.0.1", 0), ControlHandler)]
    peer_http.serve(servers, lambda ports: log("ready https=%d http=%d control=%d" % ports))


if __name__ == "__main__":
    main()
