#!/usr/bin/env python3
"""The metrics page with a large pool: how long GET /metrics takes with
100,000 endpoints whose figures are spread over every loop, and whether
forwarding stalls meanwhile (the longest request round trip through the
balancer while the page is read, against the same without reads).

Run it in a network namespace of its own, as run.sh runs bench.py (the
update port 9923 is fixed): unshare -rn sh -c 'ip link set lo up;
bench/metrics_page.py'. Loopback only, every load bounded.
"""
import argparse
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPLY = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def backend(port, ready):
    async def serve(reader, writer):
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                while line not in (b"\r\n", b"\n", b""):
                    line = await reader.readline()
                writer.write(REPLY)
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    async def main():
        server = await asyncio.start_server(serve, "0.0.0.0", port, backlog=4096)
        ready.set()
        async with server:
            await server.serve_forever()

    asyncio.run(main())


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def http(sock, request, answers=1):
    """Sends `request` (maybe several pipelined) and reads `answers`
    answers; the last one's head and body."""
    sock.sendall(request)
    got, last = b"", None
    while answers > 0:
        head_end = got.find(b"\r\n\r\n")
        length = None
        if head_end >= 0:
            head = got[:head_end].decode("latin-1")
            length = next((int(l.split(":")[1]) for l in head.split("\r\n")
                           if l.lower().startswith("content-length:")), 0)
        if length is not None and len(got) >= head_end + 4 + length:
            last = (head, got[head_end + 4:head_end + 4 + length])
            got = got[head_end + 4 + length:]
            answers -= 1
            continue
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise RuntimeError("connection closed")
        got += chunk
    return last


def add_endpoints(n, backend_port):
    # Spread over 127.0.0.0/8 so that they are n distinct endpoints; all are
    # the one backend.
    sock = socket.create_connection(("127.0.0.1", 9923))
    batch = []
    for i in range(n):
        ip = f"127.0.{(i // 250) % 250}.{i % 250 + 1}"
        body = f'{{"Endpoint":{{"Id":"e{i}","Ip":"{ip}","Port":{backend_port}}}}}'.encode()
        batch.append(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        if len(batch) == 2000:
            http(sock, b"".join(batch), len(batch))
            batch = []
    if batch:
        http(sock, b"".join(batch), len(batch))
    sock.close()


def probe(port, stop, gaps):
    """Keep-alive requests through the balancer, one at a time; records each
    round trip."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while not stop.is_set():
        t0 = time.monotonic()
        http(sock, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        gaps.append(time.monotonic() - t0)
    sock.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--endpoints", type=int, default=100000)
    ap.add_argument("--spread-seconds", type=int, default=10, help="wrk's new connections over the pool")
    ap.add_argument("--reads", type=int, default=10)
    args = ap.parse_args()
    binary = os.environ.get("PORTLARK_BIN", os.path.join(HERE, "..", "build", "portlark"))

    backend_port = free_port()
    ready = threading.Event()
    threading.Thread(target=backend, args=(backend_port, ready), daemon=True).start()
    ready.wait(10)
    port = free_port()
    proc = subprocess.Popen([binary, "--host", str(port), f"127.0.0.1:{backend_port}:first"],
                            stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", 9923)).close()
                break
            except OSError:
                time.sleep(0.1)
        t0 = time.monotonic()
        add_endpoints(args.endpoints - 1, backend_port)
        print(f"{args.endpoints:,} endpoints added in {time.monotonic() - t0:.1f} s")
        # New connections over the pool, so that every loop holds figures of
        # many endpoints.
        subprocess.run(["wrk", "-t", "4", "-c", "64", "-d", f"{args.spread_seconds}s", "-H", "Connection: close",
                        f"http://127.0.0.1:{port}/"], check=True, stdout=subprocess.DEVNULL)

        def timed_reads():
            sock = socket.create_connection(("127.0.0.1", 9923))
            times, size = [], 0
            for _ in range(args.reads):
                t0 = time.monotonic()
                head, body = http(sock, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                times.append(time.monotonic() - t0)
                size = len(body)
                time.sleep(0.2)
            sock.close()
            return times, size

        for reading in (False, True):
            stop, gaps = threading.Event(), []
            t = threading.Thread(target=probe, args=(port, stop, gaps))
            t.start()
            if reading:
                times, size = timed_reads()
            else:
                time.sleep(0.2 * args.reads + 1)
            stop.set()
            t.join()
            what = "while the page is read" if reading else "without reads"
            print(f"round trips {what}: {len(gaps)}, median {statistics.median(gaps) * 1e3:.2f} ms, "
                  f"longest {max(gaps) * 1e3:.2f} ms")
        print(f"GET /metrics ({size:,} bytes): median {statistics.median(times) * 1e3:.1f} ms, "
              f"longest {max(times) * 1e3:.1f} ms over {len(times)} reads")
    finally:
        proc.terminate()
        proc.wait(10)


if __name__ == "__main__":
    sys.exit(main())
