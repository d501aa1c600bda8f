#!/usr/bin/env python3
"""Bounded soak of portlark --host on loopback: short connections for a fixed
time while the pool changes every 10 ms through the update port, with
resetting clients, resetting backends and refusing endpoints mixed in. Reads
the program's descriptors (/proc/PID/fd) and RSS before and after, and fails
when they do not come back once the load has stopped.

Then the dead-endpoint row, as long again, on a program of its own: a pool
of healthy endpoints with one whose SYNs are dropped (an iptables rule in
the private namespace) and one that accepts and resets, for the whole row.
Every client sent to a healthy endpoint, or retried to one from the dead
endpoint, must be answered; only the resetting endpoint's clients may be
lost; and the descriptors must come back.

Run it through bench/soak.sh (or `make soak`), which raises the open-file
limit and enters a private network namespace, so the fixed update port 9923
meets nobody else's."""

import argparse
import asyncio
import multiprocessing
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

UPDATE_PORT = 9923  # fixed in portlark
LOCALHOST = "127.0.0.1"
IO_TIMEOUT = 5.0  # every wait of a client or backend ends by then
ANSWER_TIMEOUT = 2.0  # a client waits this long for its answer (a sink gives none)


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind((LOCALHOST, 0))
        return s.getsockname()[1]


def reset_close(writer):
    """Closes with an RST instead of a FIN."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


# ---------------------------------------------------------------------------
# Backends, in a process of their own: echoing ones that answer and close,
# and resetting ones that accept and reset at once.

async def echo(reader, writer):
    try:
        data = await asyncio.wait_for(reader.read(4096), IO_TIMEOUT)
        if data:
            writer.write(data)
            await asyncio.wait_for(writer.drain(), IO_TIMEOUT)
        writer.close()
    except (OSError, asyncio.TimeoutError):
        writer.transport.abort()


async def resetter(_reader, writer):
    reset_close(writer)


SINK_HOLD = 30.0  # a sink lets a connection go after this long at most


def sink_server(sock):
    """Accepts and never reads: the program's pair must close its side once
    the client has gone, which the sink sees as a hang-up without reading."""
    held = {}  # socket -> when accepted
    loop = asyncio.get_running_loop()
    sock.setblocking(False)

    def accept():
        try:
            conn, _ = sock.accept()
        except OSError:
            return
        held[conn] = time.monotonic()

    async def reap():
        while True:
            await asyncio.sleep(0.2)
            now = time.monotonic()
            for conn, since in list(held.items()):
                p = select.poll()
                p.register(conn, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
                if p.poll(0) or now - since > SINK_HOLD:
                    del held[conn]
                    conn.close()

    loop.add_reader(sock.fileno(), accept)
    return loop.create_task(reap())


def run_backends(echo_socks, reset_socks, sink_socks, stop_at):
    async def main():
        servers = []
        for s in echo_socks:
            servers.append(await asyncio.start_server(echo, sock=s, backlog=1024))
        for s in reset_socks:
            servers.append(await asyncio.start_server(resetter, sock=s, backlog=1024))
        reapers = [sink_server(s) for s in sink_socks]
        await asyncio.sleep(max(0.0, stop_at - time.time()))
        for srv in servers:
            srv.close()
        for r in reapers:
            r.cancel()
    asyncio.run(main())


# ---------------------------------------------------------------------------
# Clients, in processes of their own. Each connection is one of:
#   exchange   send a line, read the answer to the end, close
#   half-close send a line, shut down writing, read to the end, close
#   reset      send a line and reset at once
#   empty      connect and close without sending
#   flood      send more than the buffers hold without reading, then reset
#              (towards a sink, the pair is then waiting to write)

KINDS = ("exchange", "half-close", "reset", "empty", "flood")
WEIGHTS = (55, 15, 15, 10, 5)
FLOOD = b"x" * (4 << 20)


async def one_connection(port, kind, counts):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(LOCALHOST, port), IO_TIMEOUT)
    except (OSError, asyncio.TimeoutError):
        counts["connect-failed"] += 1
        return
    try:
        if kind == "empty":
            writer.close()
            counts["done"] += 1
            return
        if kind == "flood":
            writer.write(FLOOD)  # queued; not drained
            await asyncio.sleep(0.2)
            reset_close(writer)
            counts["done"] += 1
            return
        line = b"ping %d\n" % random.getrandbits(32)
        writer.write(line)
        await asyncio.wait_for(writer.drain(), IO_TIMEOUT)
        if kind == "reset":
            reset_close(writer)
            counts["done"] += 1
            return
        if kind == "half-close":
            writer.write_eof()
        answer = await asyncio.wait_for(reader.read(), ANSWER_TIMEOUT)
        counts["echoed" if answer == line else "closed-early"] += 1
        writer.close()
        counts["done"] += 1
    except (OSError, asyncio.TimeoutError) as e:
        counts["timeout" if isinstance(e, asyncio.TimeoutError) else "io-error"] += 1
        writer.transport.abort()


def run_clients(port, concurrency, stop_at, results):
    counts = {k: 0 for k in ("done", "echoed", "closed-early", "connect-failed", "timeout", "io-error")}

    async def loop():
        while time.time() < stop_at:
            kind = random.choices(KINDS, WEIGHTS)[0]
            await one_connection(port, kind, counts)
            counts["started"] = counts.get("started", 0) + 1

    async def main():
        await asyncio.gather(*(loop() for _ in range(concurrency)))
    asyncio.run(main())
    results.put(counts)


# ---------------------------------------------------------------------------
# The program under test and what it holds.

def listening_inodes():
    inodes = set()
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                for line in f.readlines()[1:]:
                    parts = line.split()
                    if parts[3] == "0A":
                        inodes.add(parts[9])
        except OSError:
            continue
    return inodes


def descriptors(pid):
    """Counts of the program's descriptors by kind: listening sockets, other
    sockets, pipes, and the rest (epoll, eventfd, timerfd, files)."""
    out = {"listening": 0, "socket": 0, "pipe": 0, "other": 0}
    listeners = listening_inodes()
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue  # closed while listed
        kind = target.split(":", 1)[0]
        if kind == "socket" and target[len("socket:["):-1] in listeners:
            kind = "listening"
        out[kind if kind in out else "other"] += 1
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def post_update(body):
    """One POST to the update port; the status code, or None without answer."""
    request = (f"POST / HTTP/1.1\r\nHost: {LOCALHOST}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode()
    try:
        with socket.create_connection((LOCALHOST, UPDATE_PORT), timeout=IO_TIMEOUT) as s:
            s.sendall(request)
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(1024)
                if not chunk:
                    break
                answer += chunk
        return int(answer.split(b" ", 2)[1])
    except (OSError, ValueError, IndexError):
        return None


def wait_listening(port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"portlark exited with status {proc.returncode} before listening")
        try:
            socket.create_connection((LOCALHOST, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"portlark is not listening on {port} after {timeout} s")


def change_pool(stop_at, targets, tick=0.010):
    """Every `tick` seconds adds, moves or removes one of a few endpoints;
    the fixed endpoint "anchor" stays, so the pool is never empty."""
    ids = [f"e{i}" for i in range(6)]
    posts = ok = 0
    next_at = time.monotonic()
    while time.time() < stop_at:
        ident = random.choice(ids)
        if random.random() < 0.3:
            body = '{"Endpoint":{"Id":"%s"},"Remove":true}' % ident
        else:
            port = random.choice(targets)
            body = '{"Endpoint":{"Id":"%s","Ip":"%s","Port":%d},"Remove":false}' % (ident, LOCALHOST, port)
        posts += 1
        ok += post_update(body) == 200
        next_at += tick
        time.sleep(max(0.0, next_at - time.monotonic()))
    return posts, ok


def settle(pid, baseline, timeout):
    """Waits until the sockets are back to `baseline`; the last reading."""
    deadline = time.monotonic() + timeout
    while True:
        now = descriptors(pid)
        if now["socket"] <= baseline["socket"] or time.monotonic() >= deadline:
            return now
        time.sleep(0.5)


# ---------------------------------------------------------------------------
# The dead-endpoint row.

DEAD_ANSWER_TIMEOUT = 12.0  # past the 5 s connect deadline and the retry after it


def counting_resetter(counter):
    async def handler(_reader, writer):
        with counter.get_lock():
            counter.value += 1
        reset_close(writer)
    return handler


def run_row_backends(echo_socks, reset_sock, resets, stop_at):
    async def main():
        servers = [await asyncio.start_server(echo, sock=s, backlog=1024) for s in echo_socks]
        servers.append(await asyncio.start_server(counting_resetter(resets), sock=reset_sock, backlog=1024))
        await asyncio.sleep(max(0.0, stop_at - time.time()))
        for srv in servers:
            srv.close()
    asyncio.run(main())


def run_row_clients(port, concurrency, stop_at, results):
    """Exchanges only: each client sends a line and waits for its echo."""
    counts = {"started": 0, "echoed": 0, "lost": 0}

    async def one():
        counts["started"] += 1
        writer = None
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(LOCALHOST, port), IO_TIMEOUT)
            line = b"ping %d\n" % random.getrandbits(32)
            writer.write(line)
            await asyncio.wait_for(writer.drain(), IO_TIMEOUT)
            answer = await asyncio.wait_for(reader.read(), DEAD_ANSWER_TIMEOUT)
            counts["echoed" if answer == line else "lost"] += 1
            writer.close()
        except (OSError, asyncio.TimeoutError):
            counts["lost"] += 1
            if writer is not None:
                writer.transport.abort()

    async def loop():
        while time.time() < stop_at:
            await one()

    async def main():
        await asyncio.gather(*(loop() for _ in range(concurrency)))
    asyncio.run(main())
    results.put(counts)


def drop_syns(port):
    """An iptables rule dropping SYNs to `port` on loopback; False when it
    cannot be made (no namespace of our own, or no iptables)."""
    if os.environ.get("SOAK_IN_NETNS") != "1":
        return False
    try:
        subprocess.run(["iptables", "-A", "INPUT", "-i", "lo", "-p", "tcp", "--dport", str(port), "--syn", "-j", "DROP"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return True
    except (OSError, subprocess.CalledProcessError):
        return False


def dead_endpoint_row(args, workdir):
    """The row; a list of failures."""
    dead_port = free_port()
    if not drop_syns(dead_port):
        log("dead-endpoint row: FAIL: no iptables rule could be made (it needs root and a private namespace)")
        return ["the dead-endpoint row could not run"]
    echo_socks = []
    for _ in range(3):
        s = socket.socket()
        s.bind((LOCALHOST, 0))
        s.listen(1024)
        echo_socks.append(s)
    reset_sock = socket.socket()
    reset_sock.bind((LOCALHOST, 0))
    reset_sock.listen(1024)
    resets = multiprocessing.Value("q", 0)
    endpoints = [f"{LOCALHOST}:{s.getsockname()[1]}:healthy{i}" for i, s in enumerate(echo_socks)]
    endpoints += [f"{LOCALHOST}:{dead_port}:dead", f"{LOCALHOST}:{reset_sock.getsockname()[1]}:reset"]
    stop_at = time.time() + args.seconds
    backends = multiprocessing.Process(target=run_row_backends,
                                       args=(echo_socks, reset_sock, resets, stop_at + DEAD_ANSWER_TIMEOUT + args.settle))
    backends.start()
    for s in echo_socks + [reset_sock]:
        s.close()
    port = free_port()
    errlog_path = os.path.join(workdir, "portlark-row.log")
    errlog = open(errlog_path, "wb")
    proc = subprocess.Popen([args.bin, "--host", "--policy", "round_robin", str(port)] + endpoints,
                            stdin=subprocess.DEVNULL, stdout=errlog, stderr=errlog, start_new_session=True)
    failed = []
    try:
        wait_listening(port, proc)
        time.sleep(1.0)
        pristine = descriptors(proc.pid)
        log(f"dead-endpoint row: portlark pid {proc.pid} on :{port}, round robin over 3 healthy endpoints, "
            f"one dropping SYNs (:{dead_port}) and one resetting; at start: {pristine}")
        results = multiprocessing.Queue()
        clients = [multiprocessing.Process(target=run_row_clients, args=(port, args.concurrency, stop_at, results))
                   for _ in range(args.clients)]
        for c in clients:
            c.start()
        counts = {}
        for _ in clients:
            for k, v in results.get(timeout=args.seconds + DEAD_ANSWER_TIMEOUT + 60).items():
                counts[k] = counts.get(k, 0) + v
        for c in clients:
            c.join(30)
        lost_healthy = counts["lost"] - resets.value
        log(f"dead-endpoint row: {args.seconds:g} s, {counts['started']} connections "
            f"({counts['started'] / args.seconds:.0f}/s): {counts['echoed']} answered, {counts['lost']} lost, "
            f"{resets.value} of them reset by the resetting endpoint; clients of healthy endpoints lost: "
            f"{max(0, lost_healthy)}")
        after_load = descriptors(proc.pid)
        end = settle(proc.pid, pristine, args.settle)
        log(f"dead-endpoint row: when the load stopped: {after_load}; after {args.settle:g} s at most: {end}")
        with open(errlog_path, "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
        log(f"dead-endpoint row: {len(lines)} log lines; "
            f"{sum('set aside' in l for l in lines)} set aside, {sum(l.endswith(' is back') for l in lines)} back")
        if proc.poll() is not None:
            failed.append(f"dead-endpoint row: portlark exited with status {proc.returncode}")
        if lost_healthy > 0:
            failed.append(f"dead-endpoint row: {lost_healthy} clients of healthy endpoints lost")
        if counts["echoed"] == 0:
            failed.append("dead-endpoint row: no client answered")
        for kind in ("listening", "socket", "other"):
            if end[kind] > pristine[kind]:
                failed.append(f"dead-endpoint row: {kind}: {pristine[kind]} at start, {end[kind]} after")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(10)
        errlog.close()
        backends.terminate()
        backends.join(10)
    return failed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.environ.get("PORTLARK_BIN", "build/portlark"))
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 60)))
    ap.add_argument("--clients", type=int, default=int(os.environ.get("SOAK_CLIENTS", 4)),
                    help="client processes")
    ap.add_argument("--concurrency", type=int, default=int(os.environ.get("SOAK_CONCURRENCY", 32)),
                    help="connections in flight per client process")
    ap.add_argument("--settle", type=float, default=float(os.environ.get("SOAK_SETTLE", 30)),
                    help="seconds allowed for descriptors to come back after the load")
    ap.add_argument("--rss-slack-kib", type=int, default=int(os.environ.get("SOAK_RSS_SLACK_KIB", 8192)),
                    help="RSS growth over the warm reading that still passes")
    args = ap.parse_args()
    if os.environ.get("SOAK_IN_NETNS") != "1":
        log("warning: not in a private network namespace; port 9923 must be free")

    echo_socks, reset_socks, sink_socks = [], [], []
    for group, n in ((echo_socks, 3), (reset_socks, 1), (sink_socks, 1)):
        for _ in range(n):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((LOCALHOST, 0))
            s.listen(1024)
            group.append(s)
    echo_ports = [s.getsockname()[1] for s in echo_socks]
    reset_ports = [s.getsockname()[1] for s in reset_socks]
    sink_ports = [s.getsockname()[1] for s in sink_socks]
    # Bound but not listening: every dial there is refused.
    refusing = socket.socket()
    refusing.bind((LOCALHOST, 0))
    refusing_ports = [refusing.getsockname()[1]]
    port = free_port()

    warm_seconds = min(5.0, args.seconds / 4)
    end_of_backends = time.time() + warm_seconds + args.seconds + args.settle + 60
    backends = multiprocessing.Process(target=run_backends, args=(echo_socks, reset_socks, sink_socks, end_of_backends))
    backends.start()
    for s in echo_socks + reset_socks + sink_socks:
        s.close()

    workdir = tempfile.mkdtemp(prefix="portlark-soak-")
    errlog = open(os.path.join(workdir, "portlark.log"), "wb")
    proc = subprocess.Popen([args.bin, "--host", str(port), f"{LOCALHOST}:{echo_ports[0]}:anchor"],
                            stdin=subprocess.DEVNULL, stdout=errlog, stderr=errlog, start_new_session=True)
    failed = []
    try:
        wait_listening(port, proc)
        time.sleep(1.0)  # the probe's pair closes
        pristine = descriptors(proc.pid), rss_kib(proc.pid)
        log(f"portlark pid {proc.pid} on :{port}, {threads(proc.pid)} threads; "
            f"at start: {pristine[0]}, RSS {pristine[1]} KiB")

        targets = echo_ports * 3 + reset_ports + sink_ports + refusing_ports
        totals = {}
        for phase, seconds in (("warm-up", warm_seconds), ("soak", args.seconds)):
            stop_at = time.time() + seconds
            results = multiprocessing.Queue()
            clients = [multiprocessing.Process(target=run_clients, args=(port, args.concurrency, stop_at, results))
                       for _ in range(args.clients)]
            for c in clients:
                c.start()
            posts, ok = change_pool(stop_at, targets)
            counts = {}
            for _ in clients:
                for k, v in results.get(timeout=seconds + 60).items():
                    counts[k] = counts.get(k, 0) + v
            for c in clients:
                c.join(30)
            log(f"{phase}: {seconds:g} s, {counts.get('started', 0)} connections "
                f"({counts.get('started', 0) / seconds:.0f}/s), {posts} POSTs ({ok} answered 200); {counts}")
            if phase == "warm-up":
                now = settle(proc.pid, pristine[0], args.settle)
                warm = now, rss_kib(proc.pid)
                log(f"after warm-up: {warm[0]}, RSS {warm[1]} KiB")
            else:
                totals = counts
                if ok < posts:
                    failed.append(f"{posts - ok} of {posts} POSTs were not answered 200")

        after_load = descriptors(proc.pid), rss_kib(proc.pid)
        log(f"when the load stopped: {after_load[0]}, RSS {after_load[1]} KiB")
        end = settle(proc.pid, pristine[0], args.settle), rss_kib(proc.pid)
        log(f"after {args.settle:g} s at most: {end[0]}, RSS {end[1]} KiB")

        if proc.poll() is not None:
            failed.append(f"portlark exited with status {proc.returncode}")
        # Listening sockets and the rest must be exactly as at the start, no
        # connection may be left; pipes may stay in the per-thread pools, but
        # no more than after the warm-up or than those pools may hold.
        pool_bound = 2 * 16 * threads(proc.pid)
        if end[0]["listening"] != pristine[0]["listening"]:
            failed.append(f"listening sockets: {pristine[0]['listening']} at start, {end[0]['listening']} after")
        if end[0]["socket"] > pristine[0]["socket"]:
            failed.append(f"sockets: {pristine[0]['socket']} at start, {end[0]['socket']} after")
        if end[0]["other"] != pristine[0]["other"]:
            failed.append(f"other descriptors: {pristine[0]['other']} at start, {end[0]['other']} after")
        if end[0]["pipe"] > max(warm[0]["pipe"], pool_bound):
            failed.append(f"pipes: {warm[0]['pipe']} after warm-up, {end[0]['pipe']} after (pools hold {pool_bound})")
        if end[1] > warm[1] + args.rss_slack_kib:
            failed.append(f"RSS: {warm[1]} KiB after warm-up, {end[1]} KiB after (slack {args.rss_slack_kib} KiB)")
        if totals.get("done", 0) == 0:
            failed.append("no connection completed")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(10)
        errlog.close()
        backends.terminate()
        backends.join(10)
        refusing.close()

    failed += dead_endpoint_row(args, workdir)
    if failed:
        for f in failed:
            log("FAIL:", f)
        log("portlark's log:", os.path.join(workdir, "portlark.log"))
        sys.exit(1)
    log("pass: descriptors and RSS came back; the dead-endpoint row lost no client of a healthy endpoint")


if __name__ == "__main__":
    main()
