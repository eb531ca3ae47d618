#!/usr/bin/env python3
"""Stand-in for the trusted Craftax game service: listens on --host:--port and closes every
connection it accepts, until it is killed. With FAKE_CRAFTAX_GOLD=exit it fails at once instead,
without ever listening. With FAKE_CRAFTAX_LEAK (keys in hexadecimal, comma-separated) it first
prints every key on both of its streams."""
import os
import socket
import sys

args = sys.argv[1:]
host = args[args.index("--host") + 1]
port = int(args[args.index("--port") + 1])
for key in os.environ.get("FAKE_CRAFTAX_LEAK", "").split(","):
    if key:
        print("gold sees " + bytes.fromhex(key).decode(), flush=True)
        print("gold sees " + bytes.fromhex(key).decode(), file=sys.stderr, flush=True)
if os.environ.get("FAKE_CRAFTAX_GOLD") == "exit":
    print("gold: the world data could not be loaded", file=sys.stderr, flush=True)
    sys.exit(3)

server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((host, port))
server.listen(16)
print("gold listening on %s:%d" % (host, port), flush=True)
while True:
    connection, _ = server.accept()
    connection.close()
