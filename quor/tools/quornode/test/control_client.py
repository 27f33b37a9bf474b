#!/usr/bin/env python3
"""Independent client of the launcher control socket, written from the
record layout: request int32 command + 128-byte name (132 bytes), reply
int32 result, int32 reserved, int32 pid, int32 state, int64 start time
(24 bytes), host byte order.

usage: control_client.py CODE NAME          one request, prints the reply
       control_client.py --raw HEX          sends raw bytes, prints the reply
       control_client.py --silent SECONDS   connects and sends nothing
Prints "reply RESULT RESERVED PID STATE START" or "noreply".
"""
import socket
import struct
import sys
import time

PATH = "/tmp/quorlaunch/quorlaunch.sock"
REQUEST = struct.Struct("=i128s")
REPLY = struct.Struct("=iiiiq")
assert REQUEST.size == 132 and REPLY.size == 24


def exchange(payload):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(PATH)
    s.sendall(payload)
    data = b""
    while len(data) < REPLY.size:
        chunk = s.recv(REPLY.size - len(data))
        if not chunk:
            break
        data += chunk
    s.close()
    if len(data) != REPLY.size:
        print("noreply")
    else:
        print("reply %d %d %d %d %d" % REPLY.unpack(data))


def main():
    if sys.argv[1] == "--raw":
        exchange(bytes.fromhex(sys.argv[2]))
    elif sys.argv[1] == "--silent":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(PATH)
        time.sleep(float(sys.argv[2]))
        s.close()
        print("done")
    else:
        exchange(REQUEST.pack(int(sys.argv[1]), sys.argv[2].encode()))


if __name__ == "__main__":
    main()
