#!/usr/bin/env python3
"""A download through a SOCKS5 proxy whose reader stops and then reads on, as a media player does
once its buffer is full: reads BEFORE_MB, stops for PAUSE_S seconds, then reads AFTER_MB.

Prints "WAIT_MS MBPS": the longest wait for bytes after the reader read on (what the tunnel held
is read first; the wait comes once that is gone and until the sender goes on) and the rate of the
AFTER_MB read after the pause.

Usage: pause_reader.py PROXY_PORT HOST PORT PATH [PAUSE_S=5] [BEFORE_MB=16] [AFTER_MB=48]
PAUSE_WAITS=1 also prints each wait over 5 ms after the pause (to standard error).
"""
import os
import socket
import struct
import sys
import time


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    proxy, host, port, path = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
    pause = float(sys.argv[5]) if len(sys.argv) > 5 else 5.0
    before = int(sys.argv[6] if len(sys.argv) > 6 else 16) << 20
    after = int(sys.argv[7] if len(sys.argv) > 7 else 48) << 20
    s = socket.create_connection(("127.0.0.1", proxy))
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        sys.exit("proxy refused the greeting")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port))
    reply = s.recv(10)
    if len(reply) < 2 or reply[1] != 0:
        sys.exit(f"proxy refused the connection: {reply!r}")
    s.sendall(f"GET /{path} HTTP/1.0\r\nHost: {host}\r\n\r\n".encode())
    got = 0
    while got < before:
        b = s.recv(1 << 16)
        if not b:
            sys.exit("the download ended before the pause")
        got += len(b)
    time.sleep(pause)
    show_waits = bool(os.environ.get("PAUSE_WAITS"))
    start = last = time.monotonic()
    longest = 0.0
    got = 0
    while got < after:
        b = s.recv(1 << 16)
        if not b:
            sys.exit("the download ended after the pause")
        now = time.monotonic()
        if show_waits and now - last > 0.005:
            print(f"  waited {1000 * (last - start):.1f} -> {1000 * (now - start):.1f} ms, after {got >> 10} kB", file=sys.stderr)
        longest = max(longest, now - last)
        last = now
        got += len(b)
    print(f"{1000 * longest:.0f} {got / 1e6 / (last - start):.2f}")


if __name__ == "__main__":
    main()
