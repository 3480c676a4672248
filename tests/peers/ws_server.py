#!/usr/bin/python3
"""WebSocket peer for the client tests and benchmarks (python3-websockets).

The request path (its query is ignored) picks the behaviour of one connection:
  /echo        every message back with its own type
  /fragments   send a text message of three fragments "ab", "cd", "ef", then echo
  /bigfragments  send a binary message of fragments of 2, 2 and 1 MiB (byte i
               of the message is i % 251), then echo
  /ping        ping with payload "x", then an empty ping; log each pong
  /close       close at once with code 1000
  /drop        end the TCP connection without a close frame
  /oversize    send a frame header announcing 2**40 payload bytes, then wait
  /reject      answer the upgrade with 200 and a body
Every connection logs how it ended ("closed <path> code=<n>"), so a test can
see what the client sent. With --raw the port speaks hand-made HTTP instead:
  /badaccept   101 with a wrong Sec-WebSocket-Accept
  /masked      a correct 101, then a masked text frame "hello"
  /noaccept    101 without Sec-WebSocket-Accept
  /dupaccept   101 with the accept value first in lower case, then right
  /lowercase   101 with the right accept value under a lower-case name
  /two         a correct 101, then two text frames "one" and "two" in one write
  /frames      a correct 101, then log every frame the client sends as it is
               on the wire ("frame <path> fin=.. opcode=.. masked=.. form=<7,
               16 or 64-bit length> len=.. key=<mask> sum=<payload checksum>")
and every raw request logs its header fields ("header <path> <name>: <value>").
"""

import argparse
import asyncio
import base64
import hashlib
import http
import os
import ssl
import struct
import sys

import websockets

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def log(*args):
    print(*args, flush=True)


def pattern(begin, end):
    return bytes(i % 251 for i in range(begin, end))


async def handler(ws, path):
    route = path.split("?")[0]
    log("open", path)
    try:
        if route == "/fragments":
            await ws.send(["ab", "cd", "ef"])
        elif route == "/bigfragments":
            mib = 1 << 20
            await ws.send([pattern(0, 2 * mib), pattern(2 * mib, 4 * mib), pattern(4 * mib, 5 * mib)])
        elif route == "/ping":
            for payload in (b"x", b""):
                waiter = await ws.ping(payload)
                await waiter
                log("pong", path, repr(payload))
        elif route == "/close":
            await ws.close(1000, "bye")
        elif route == "/drop":
            ws.transport.abort()
        elif route == "/oversize":
            # Opcode binary, fin, 64-bit length 2**40: far above any limit.
            ws.transport.write(bytes([0x82, 127]) + struct.pack("!Q", 1 << 40) + b"\0" * 16)
        async for message in ws:
            await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    log("closed %s code=%s" % (path, ws.close_code))


async def process_request(path, headers):
    if path.split("?")[0] == "/reject":
        return http.HTTPStatus.OK, [("Content-Type", "text/plain")], b"no websocket here\n"
    return None


async def raw_handler(reader, writer):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    path = lines[0].split(" ")[1]
    route = path.split("?")[0]
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
            log("header", path, "%s: %s" % (name.strip(), value.strip()))
    accept = base64.b64encode(hashlib.sha1((fields.get("sec-websocket-key", "") + GUID).encode()).digest()).decode()
    reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    if route == "/badaccept":
        reply += "Sec-WebSocket-Accept: " + accept[::-1] + "\r\n"
    elif route == "/dupaccept":
        reply += "Sec-WebSocket-Accept: " + accept.lower() + "\r\nSec-WebSocket-Accept: " + accept + "\r\n"
    elif route == "/lowercase":
        reply += "sec-websocket-accept: " + accept + "\r\n"
    elif route != "/noaccept":
        reply += "Sec-WebSocket-Accept: " + accept + "\r\n"
    writer.write((reply + "\r\n").encode())
    log("raw", path, "answered")
    if route == "/two":
        writer.write(b"\x81\x03one\x81\x03two")
    if route == "/masked":
        key = os.urandom(4)
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(b"hello"))
        writer.write(bytes([0x81, 0x80 | len(payload)]) + key + payload)
    await writer.drain()
    try:
        if route == "/frames":
            await log_frames(reader, path)
        await reader.read()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    writer.close()


async def log_frames(reader, path):
    """Logs each client frame as it is on the wire, until a CLOSE."""
    while True:
        b0, b1 = await reader.readexactly(2)
        length = b1 & 0x7F
        form = 7
        if length == 126:
            (length,) = struct.unpack("!H", await reader.readexactly(2))
            form = 16
        elif length == 127:
            (length,) = struct.unpack("!Q", await reader.readexactly(8))
            form = 64
        masked = bool(b1 & 0x80)
        key = await reader.readexactly(4) if masked else b"\0\0\0\0"
        data = await reader.readexactly(length)
        data = bytes(b ^ key[i % 4] for i, b in enumerate(data))
        log("frame %s fin=%d rsv=%d opcode=%d masked=%d form=%d len=%d key=%s sum=%d" % (
            path, b0 >> 7, (b0 >> 4) & 7, b0 & 0x0F, masked, form, length, key.hex(), sum(data) % 65521))
        if b0 & 0x0F == 8:
            return


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--raw", action="store_true")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    if args.raw:
        server = await asyncio.start_server(raw_handler, "127.0.0.1", args.port, ssl=context)
        async with server:
            log("listening on", args.port)
            await server.serve_forever()
    async with websockets.serve(handler, "127.0.0.1", args.port, ssl=context, max_size=None,
                                ping_interval=None, process_request=process_request,
                                compression=None):
        log("listening on", args.port)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
