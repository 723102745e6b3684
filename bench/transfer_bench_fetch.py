#!/usr/bin/env python3
"""Fetches one file again and again over one keep-alive connection for a
while and prints the rate in MiB/s, reading with large buffers so that the
client costs little beside the server it measures.

    transfer_bench_fetch.py PORT PATH SECONDS
"""
import socket
import sys
import time


def main():
    port, path, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    buffer = bytearray(4 << 20)
    view = memoryview(buffer)
    pending = b""
    total = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        sock.sendall(request)
        head = pending
        while b"\r\n\r\n" not in head:
            got = sock.recv(65536)
            if not got:
                raise SystemExit("connection closed")
            head += got
        head, rest = head.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 200"):
            raise SystemExit(head.split(b"\r\n", 1)[0].decode())
        length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        left = length - len(rest)
        while left > 0:
            got = sock.recv_into(view, min(left, len(buffer)))
            if got == 0:
                raise SystemExit("connection closed")
            left -= got
        pending = b""
        total += length
    elapsed = time.monotonic() - start
    print(f"{total / elapsed / 1048576:.0f}")


if __name__ == "__main__":
    main()
