#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT (from many loopback
addresses, 200 to an address, as a crowd of devices would), sends one
request on each and reads its reply, then prints the growth of the
resident memory of the given server processes while all N stay open.

  idle_connections.py PORT PATH N PID [PID...]
"""
import resource
import socket
import sys
import time


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def main():
    port, path, n, pids = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
    before = rss_kib(pids)
    conns = []
    for i in range(n):
        s = socket.socket()
        s.bind(("127.0.%d.%d" % (10 + i // 50000, 1 + (i // 200) % 250), 0))
        s.connect(("127.0.0.1", port))
        s.sendall(request)
        conns.append(s)
        if len(conns) % 500 == 0:
            for c in conns[-500:]:
                read_reply(c)
    for c in conns[len(conns) // 500 * 500:]:
        read_reply(c)
    time.sleep(1)
    after = rss_kib(pids)
    # Still open: the last one answers again.
    conns[-1].sendall(request)
    read_reply(conns[-1])
    print("before_kib %d after_kib %d per_connection_bytes %.0f" % (before, after, (after - before) * 1024 / n))
    for c in conns:
        c.close()


def read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("a connection was closed by the server")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise SystemExit("a connection was closed by the server")
        body += chunk


if __name__ == "__main__":
    main()
