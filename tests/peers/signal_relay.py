#!/usr/bin/python3
"""Plain signalling relay for the P2P tests (python3-websockets).

A client sends {"type":"register","id":ID} to file its connection under ID.
Every other text message goes, exactly as it came, to the connection filed
under its "remote_id"; messages to an unknown id are dropped. Logs one line
per event: "register ID", "forward FROM TO", "drop TO", "closed ID".

Control port (one line in, one line out):
  drop        close every client connection      -> "ok N"
  registered  the ids filed, in filing order     -> "ids a,b,..."
  count ID    how often ID registered so far     -> "count N"

--port picks the relay's port (0: any). Prints
"ready relay=<port> control=<port>" once listening.
"""

import argparse
import asyncio
import json
import sys

import websockets


def log(*args):
    print(*args, flush=True)


clients = {}  # id -> connection
order = []
registrations = {}
connections = set()


async def handler(ws, path=None):
    connections.add(ws)
    my_id = None
    try:
        async for message in ws:
            if not isinstance(message, str):
                continue
            try:
                obj = json.loads(message)
            except ValueError:
                log("bad json")
                continue
            if not isinstance(obj, dict):
                continue
            if obj.get("type") == "register":
                my_id = str(obj.get("id"))
                clients[my_id] = ws
                if my_id not in order:
                    order.append(my_id)
                registrations[my_id] = registrations.get(my_id, 0) + 1
                log("register", my_id)
                continue
            to = str(obj.get("remote_id"))
            target = clients.get(to)
            if target is None:
                log("drop", to)
                continue
            log("forward", my_id, to)
            await target.send(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        connections.discard(ws)
        if my_id is not None and clients.get(my_id) is ws:
            del clients[my_id]
        log("closed", my_id)


async def control(reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        words = line.decode().split()
        answer = "error"
        if words[:1] == ["drop"]:
            n = len(connections)
            for ws in list(connections):
                ws.transport.abort()
            answer = "ok %d" % n
        elif words[:1] == ["registered"]:
            answer = "ids " + ",".join(i for i in order if i in clients)
        elif words[:1] == ["count"] and len(words) > 1:
            answer = "count %d" % registrations.get(words[1], 0)
        writer.write((answer + "\n").encode())
        await writer.drain()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    ctl = await asyncio.start_server(control, "127.0.0.1", 0)
    async with websockets.serve(handler, "127.0.0.1", args.port, max_size=None, ping_interval=None) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        log("ready relay=%d control=%d" % (port, ctl.sockets[0].getsockname()[1]))
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
