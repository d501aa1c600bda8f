#!/usr/bin/env python3
"""Side-by-side benchmark of portlark --host against direct loopback, HAProxy,
nginx stream and socat: the same backends and the same load generators for
every subject, interleaved over several rounds, medians reported. Writes
results.md, results.json and results.png next to this file (bench/README.md).

Run it through bench/run.sh (or `make bench`), which installs the tools,
raises the open-file limit and enters a private network namespace."""

import argparse
import http.client
import json
import os
import platform
import random
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = os.sysconf("SC_CLK_TCK")
CORES = os.cpu_count() or 1
UPDATE_PORT = 9923  # fixed in portlark


def env_int(name, default):
    return int(os.environ.get(name, default))


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, flush=True)


# ---------------------------------------------------------------------------
# Processes: everything the harness starts is recorded here and stopped by its
# own id. Each runs in a session of its own, so its process group id is its
# pid and the workers or forks it makes can be stopped with it.

class Procs:
    def __init__(self, workdir):
        self.workdir = workdir
        self.live = {}

    def start(self, name, argv, env=None, capture=False):
        logf = open(os.path.join(self.workdir, name + ".log"), "ab")
        p = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if capture else logf,
            stderr=logf, start_new_session=True, env=env)
        logf.close()
        self.live[p.pid] = p
        return p

    def run(self, name, argv, timeout, env=None):
        """Runs a tool to completion (killed after `timeout` s); its stdout."""
        p = self.start(name, argv, env=env, capture=True)
        try:
            out, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop(p)
            raise RuntimeError(f"{name} did not finish in {timeout} s")
        self.live.pop(p.pid, None)
        return out.decode(errors="replace")

    def stop(self, p, grace=3.0):
        if p is None or p.pid not in self.live:
            return
        self._signal_group(p.pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        # Wait without reaping, so the group id cannot be reused before the
        # stragglers of the group are killed below.
        while time.monotonic() < deadline:
            if os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT):
                break
            time.sleep(0.02)
        self._signal_group(p.pid, signal.SIGKILL)
        p.wait(10)
        if p.stdout:
            p.stdout.close()
        del self.live[p.pid]

    def stop_all(self):
        for p in list(self.live.values()):
            try:
                self.stop(p)
            except Exception as e:  # keep stopping the others
                log("could not stop", p.pid, e)

    @staticmethod
    def _signal_group(pgid, sig):
        try:
            os.killpg(pgid, sig)
        except (ProcessLookupError, PermissionError):
            pass


# ---------------------------------------------------------------------------
# /proc readings

def proc_tree(root):
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                s = f.read()
        except OSError:
            continue
        ppid = int(s[s.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def cpu_seconds(proc):
    """utime+stime of the subject's processes, plus what their reaped children
    (socat's forks) left in cutime+cstime; None for no process."""
    if proc is None:
        return None
    ticks = 0
    for pid in proc_tree(proc.pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2:].split()
        ticks += sum(int(x) for x in fields[11:15])
    return ticks / TICK


def memory_kib(proc):
    """(RSS, PSS) summed over the subject's processes, in KiB."""
    rss = pss = 0
    for pid in proc_tree(proc.pid):
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            continue
    return rss, pss


def listening(port):
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(name) as f:
                lines = f.readlines()[1:]
        except OSError:
            continue
        for line in lines:
            parts = line.split()
            if parts[3] == "0A" and int(parts[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


def wait_listening(port, proc, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listening(port):
            return
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} exited with status {proc.returncode} before listening on {port}")
        time.sleep(0.02)
    raise RuntimeError(f"{what} is not listening on {port} after {timeout} s")


class Ports:
    """Free ports below the ephemeral range, so no client's source port can
    take one between the probe and the bind; each handed out once."""

    def __init__(self):
        self.given = set()

    def take(self):
        for _ in range(2000):
            port = random.randint(20000, 32000)
            if port in self.given or port == UPDATE_PORT or listening(port):
                continue
            if self._bindable(socket.AF_INET, "0.0.0.0", port) and \
                    self._bindable(socket.AF_INET6, "::", port):
                self.given.add(port)
                return port
        raise RuntimeError("no free port found")

    @staticmethod
    def _bindable(family, addr, port):
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind((addr, port))
            return True
        except OSError:
            return False
        finally:
            s.close()


# ---------------------------------------------------------------------------
# Subjects

SUBJECTS = ["direct", "portlark", "haproxy", "haproxy-splice", "nginx", "socat"]
LABELS = {
    "direct": "direct",
    "portlark": "portlark",
    "haproxy": "HAProxy",
    "haproxy-splice": "HAProxy splice-auto",
    "nginx": "nginx stream",
    "socat": "socat fork",
}


class Bench:
    def __init__(self, args, workdir):
        self.args = args
        self.seconds = args.seconds
        self.workdir = workdir
        self.procs = Procs(workdir)
        self.ports = Ports()
        self.portlark = os.environ.get("PORTLARK_BIN", os.path.join(HERE, "..", "build", "portlark"))
        self.http_port = None
        self.iperf2_port = None
        self.nofile = 20000

    # -- subjects ------------------------------------------------------------

    def start_subject(self, subject, backend, endpoint=None):
        """Starts `subject` forwarding a fresh port to 127.0.0.1:`backend`;
        returns (port, process), process None for direct."""
        if subject == "direct":
            return backend, None
        port = self.ports.take()
        if subject == "portlark":
            argv = [self.portlark, "--host", str(port), endpoint or f"127.0.0.1:{backend}"]
        elif subject.startswith("haproxy"):
            argv = ["haproxy", "-db", "-f", self.haproxy_conf(port, backend, subject == "haproxy-splice")]
        elif subject == "nginx":
            argv = ["nginx", "-e", os.path.join(self.workdir, "nginx-stream.err"),
                    "-p", self.workdir, "-c", self.nginx_stream_conf(port, backend)]
        elif subject == "socat":
            argv = ["socat", f"TCP4-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr,backlog=4096",
                    f"TCP4:127.0.0.1:{backend}"]
        else:
            raise ValueError(subject)
        proc = self.procs.start(subject, argv)
        try:
            wait_listening(port, proc, subject)
        except Exception:
            self.procs.stop(proc)
            raise
        return port, proc

    def haproxy_conf(self, port, backend, splice):
        # maxconn stays low enough that HAProxy's own descriptor count (two
        # per connection plus a quarter of maxconn in splice pipes) fits
        # the open-file limit.
        maxconn = min(6000, self.nofile * 2 // 5)
        text = f"""global
    nbthread {CORES}
    maxconn {maxconn}
defaults
    mode tcp
    maxconn {maxconn}
    timeout connect 5s
    timeout client 10m
    timeout server 10m
{"    option splice-auto" if splice else ""}
frontend bench
    bind 127.0.0.1:{port}
    default_backend upstream
backend upstream
    server s1 127.0.0.1:{backend}
"""
        path = os.path.join(self.workdir, f"haproxy-{port}.cfg")
        with open(path, "w") as f:
            f.write(text)
        return path

    def nginx_common(self, name):
        user = "user root;" if os.geteuid() == 0 else ""
        return f"""{user}
daemon off;
master_process on;
pid {self.workdir}/{name}.pid;
error_log {self.workdir}/{name}.err warn;
worker_rlimit_nofile {self.nofile};
events {{ worker_connections {max(1024, self.nofile // 2 + 1000)}; }}
"""

    def nginx_stream_conf(self, port, backend):
        text = f"""load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes auto;
{self.nginx_common(f"nginx-stream-{port}")}
stream {{
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        proxy_pass 127.0.0.1:{backend};
    }}
}}
"""
        path = os.path.join(self.workdir, f"nginx-stream-{port}.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    # -- backends --------------------------------------------------------------

    def start_backends(self):
        www = os.path.join(self.workdir, "www")
        os.makedirs(www)
        with open(os.path.join(www, "1k"), "wb") as f:
            f.write(b"x" * 1023 + b"\n")
        self.http_port = self.ports.take()
        conf = os.path.join(self.workdir, "nginx-backend.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes {self.args.backend_workers};
{self.nginx_common("nginx-backend")}
http {{
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    client_body_temp_path {self.workdir}/tmp-body;
    proxy_temp_path {self.workdir}/tmp-proxy;
    fastcgi_temp_path {self.workdir}/tmp-fcgi;
    uwsgi_temp_path {self.workdir}/tmp-uwsgi;
    scgi_temp_path {self.workdir}/tmp-scgi;
    server {{
        listen 127.0.0.1:{self.http_port} backlog=4096;
        location / {{ root {www}; }}
    }}
}}
""")
        p = self.procs.start("nginx-backend", ["nginx", "-e", os.path.join(self.workdir, "nginx-backend.err"),
                                               "-p", self.workdir, "-c", conf])
        wait_listening(self.http_port, p, "the nginx backend")
        self.iperf2_port = self.ports.take()
        p = self.procs.start("iperf2-server", ["iperf", "-s", "-B", "127.0.0.1", "-p", str(self.iperf2_port)])
        wait_listening(self.iperf2_port, p, "the iperf2 server")

    # -- tests -------------------------------------------------------------------

    def test_single(self, subject):
        backend = self.ports.take()
        server = self.procs.start("iperf3-server", ["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(backend)])
        proxy = None
        try:
            wait_listening(backend, server, "iperf3 -s")
            port, proxy = self.start_subject(subject, backend)
            c0 = cpu_seconds(proxy)
            out = self.procs.run("iperf3-client", ["iperf3", "-c", "127.0.0.1", "-p", str(port),
                                                   "-t", str(self.seconds), "-J"], timeout=self.seconds + 30)
            c1 = cpu_seconds(proxy)
        finally:
            self.procs.stop(proxy)
            self.procs.stop(server)
        j = json.loads(out)
        if j.get("error"):
            raise RuntimeError("iperf3: " + j["error"])
        r = j["end"]["sum_received"]
        gb = r["bytes"] / 1e9
        return {"single_gbps": r["bits_per_second"] / 1e9,
                "single_cpu_s_per_gb": None if proxy is None else (c1 - c0) / gb}

    def test_eight(self, subject):
        port, proxy = self.start_subject(subject, self.iperf2_port)
        try:
            c0 = cpu_seconds(proxy)
            out = self.procs.run("iperf2-client", ["iperf", "-c", "127.0.0.1", "-p", str(port), "-P", "8",
                                                   "-t", str(self.seconds), "-y", "C"], timeout=self.seconds + 30)
            c1 = cpu_seconds(proxy)
        finally:
            self.procs.stop(proxy)
        rows = [line.split(",") for line in out.splitlines() if line.count(",") == 8]
        total = [r for r in rows if r[5] == "-1"]
        streams = [r for r in rows if r[5] != "-1"]
        if total:
            bps, nbytes = float(total[0][8]), float(total[0][7])
        elif len(streams) == 8:
            bps, nbytes = sum(float(r[8]) for r in streams), sum(float(r[7]) for r in streams)
        else:
            raise RuntimeError(f"iperf2 reported {len(streams)} of 8 streams: {out!r}")
        return {"eight_gbps": bps / 1e9,
                "eight_cpu_s_per_gb": None if proxy is None else (c1 - c0) / (nbytes / 1e9)}

    def wrk(self, url, threads, conns, extra=(), env=None):
        argv = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{self.seconds}s",
                "--timeout", "5s", "-s", os.path.join(HERE, "wrk.lua"), *extra, url]
        out = self.procs.run("wrk", argv, timeout=self.seconds + 30, env=env)
        m = re.search(r"^BENCH (\{.*\})$", out, re.M)
        if not m:
            raise RuntimeError("wrk printed no summary: " + out)
        s = json.loads(m.group(1))
        s["rps"] = s["requests"] / (s["duration_us"] / 1e6)
        s["errors"] = sum(s[k] for k in ("connect_errors", "read_errors", "write_errors",
                                          "status_errors", "timeouts"))
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        s["non2xx"] = int(non2xx.group(1)) if non2xx else 0
        return s

    def http_test(self, subject, close):
        port, proxy = self.start_subject(subject, self.http_port)
        try:
            c0 = cpu_seconds(proxy)
            extra = ("-H", "Connection: close") if close else ()
            if close:
                threads, conns = self.args.conn_threads, self.args.conn_conns
            else:
                threads, conns = self.args.ka_threads, self.args.ka_conns
            s = self.wrk(f"http://127.0.0.1:{port}/1k", threads, conns, extra)
            c1 = cpu_seconds(proxy)
        finally:
            self.procs.stop(proxy)
        if s["requests"] == 0:
            raise RuntimeError("no request completed")
        cpu_us = None if proxy is None else (c1 - c0) * 1e6 / s["requests"]
        bad = s["errors"] + s["non2xx"]
        if close:
            return {"conn_rps": s["rps"], "conn_cpu_us": cpu_us, "conn_errors": bad}
        return {"ka_rps": s["rps"], "ka_p50_ms": s["p50_us"] / 1e3, "ka_p99_ms": s["p99_us"] / 1e3,
                "ka_cpu_us": cpu_us, "ka_errors": bad}

    def test_conn(self, subject):
        return self.http_test(subject, close=True)

    def test_keepalive(self, subject):
        return self.http_test(subject, close=False)

    def test_idle(self, subject):
        if subject == "direct":
            return None
        n = self.args.idle_conns
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(4096)
        holder.setblocking(False)
        proxy = None
        clients, held = [], []
        try:
            port, proxy = self.start_subject(subject, holder.getsockname()[1])
            time.sleep(0.5)
            rss0, pss0 = memory_kib(proxy)
            # Connect in waves of at most 256 not yet seen at the holder, so no
            # accept queue overflows and every pair is complete when counted.
            deadline = time.monotonic() + 90
            while len(held) < n and time.monotonic() < deadline:
                while len(clients) < n and len(clients) - len(held) < 256:
                    c = socket.socket()
                    c.setblocking(False)
                    c.connect_ex(("127.0.0.1", port))
                    clients.append(c)
                sel = selectors.DefaultSelector()
                sel.register(holder, selectors.EVENT_READ)
                sel.select(0.05)
                sel.close()
                while True:
                    try:
                        a, _ = holder.accept()
                    except BlockingIOError:
                        break
                    held.append(a)
                if proxy.poll() is not None:
                    raise RuntimeError(f"{subject} exited with {proxy.returncode}")
            if len(held) < n:
                raise RuntimeError(f"only {len(held)} of {n} pairs reached the holder")
            # One small exchange each way, so that what a proxy allocates on
            # first data counts as well; then the pairs stay idle.
            ping = b"p" * 16
            for s in clients + held:
                s.setblocking(True)
                s.settimeout(10)
            for c in clients:
                c.sendall(ping)
            for a in held:
                recv_exact(a, 16)
                a.sendall(ping)
            for c in clients:
                recv_exact(c, 16)
            time.sleep(1.0)
            rss1, pss1 = memory_kib(proxy)
        finally:
            for s in clients + held:
                s.close()
            holder.close()
            self.procs.stop(proxy)
        return {"idle_rss_kib": (rss1 - rss0) / n, "idle_pss_kib": (pss1 - pss0) / n}

    def test_update(self, subject):
        if subject != "portlark":
            return None
        if listening(UPDATE_PORT):
            raise RuntimeError(f"port {UPDATE_PORT} is taken; run inside a private network namespace")
        tags = {}
        listeners = []
        for tag in (b"X", b"Y"):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            s.listen(64)
            s.setblocking(False)
            tags[s.getsockname()[1]] = tag
            listeners.append(s)
        px, py = list(tags)
        proxy = None
        try:
            port, proxy = self.start_subject(subject, px, endpoint=f"127.0.0.1:{px}:target")
            wait_listening(UPDATE_PORT, proxy, "portlark's update service")
            body = json.dumps({"Endpoint": {"Id": "target", "Ip": "127.0.0.1", "Port": px}, "Remove": False},
                              separators=(",", ":"))
            env = dict(os.environ, BENCH_POST_BODY=body)
            s = self.wrk(f"http://127.0.0.1:{UPDATE_PORT}/", 4, 16, env=env)
            result = {"update_posts_per_s": s["rps"], "update_errors": s["errors"] + s["non2xx"]}
            result.update(self.switch_trials(port, listeners, tags))
        finally:
            for s in listeners:
                s.close()
            self.procs.stop(proxy)
        return result

    def switch_trials(self, port, listeners, tags):
        """Moves the endpoint "target" back and forth between two servers;
        after each POST's answer, connects once and sees which one is reached."""
        ports = list(tags)
        conn = http.client.HTTPConnection("127.0.0.1", UPDATE_PORT, timeout=5)
        lat, misses, trials = [], 0, 0
        deadline = time.monotonic() + 20
        try:
            for i in range(self.args.update_trials):
                if time.monotonic() > deadline:
                    break
                target = ports[(i + 1) % 2]
                body = json.dumps({"Endpoint": {"Id": "target", "Ip": "127.0.0.1", "Port": target},
                                   "Remove": False}, separators=(",", ":"))
                conn.request("POST", "/", body, {"Content-Type": "application/json"})
                resp = conn.getresponse()
                resp.read()
                t0 = time.perf_counter()
                if resp.status != 200:
                    raise RuntimeError(f"update answered {resp.status}")
                reached, t_accept = first_reached(port, listeners, tags)
                trials += 1
                lat.append((t_accept - t0) * 1e3)
                if reached != tags[target]:
                    misses += 1
        finally:
            conn.close()
        lat.sort()
        return {"update_switch_ms": statistics.median(lat),
                "update_switch_p99_ms": lat[min(len(lat) - 1, int(len(lat) * 0.99))],
                "update_misses": misses, "update_trials": trials}


def first_reached(port, listeners, tags, timeout=5.0):
    """Connects to `port`; returns the tag of the first listener that accepts
    and the time it accepted."""
    c = socket.socket()
    c.setblocking(False)
    c.connect_ex(("127.0.0.1", port))
    sel = selectors.DefaultSelector()
    for s in listeners:
        sel.register(s, selectors.EVENT_READ)
    first = None
    deadline = time.monotonic() + timeout
    try:
        while first is None:
            if time.monotonic() > deadline:
                raise RuntimeError("no endpoint reached after an update")
            for key, _ in sel.select(0.5):
                try:
                    a, _ = key.fileobj.accept()
                except BlockingIOError:
                    continue
                t = time.perf_counter()
                a.close()
                if first is None:
                    first = (tags[key.fileobj.getsockname()[1]], t)
    finally:
        sel.close()
        c.close()
    return first


def recv_exact(s, n):
    got = 0
    while got < n:
        chunk = s.recv(n - got)
        if not chunk:
            raise RuntimeError("a held connection closed")
        got += len(chunk)


# ---------------------------------------------------------------------------
# Figures, ratios and goals

# (key, label, unit, higher is better, digits)
FIGURES = [
    ("single_gbps", "(1) one bulk stream", "Gbit/s", True, 2),
    ("eight_gbps", "(2) eight bulk streams", "Gbit/s", True, 2),
    ("conn_rps", "(3) new connections", "conn/s", True, 0),
    ("conn_cpu_us", "(3) proxy CPU per connection", "µs", False, 1),
    ("ka_rps", "(4) keep-alive requests", "req/s", True, 0),
    ("ka_p50_ms", "(4) keep-alive latency p50", "ms", False, 3),
    ("ka_p99_ms", "(4) keep-alive latency p99", "ms", False, 3),
    ("ka_cpu_us", "(4) proxy CPU per request", "µs", False, 2),
    ("idle_rss_kib", "(5) RSS per idle pair", "KiB", False, 2),
    ("idle_pss_kib", "(5) PSS per idle pair", "KiB", False, 2),
    ("single_cpu_s_per_gb", "(6) proxy CPU per GB, one stream", "s/GB", False, 3),
    ("eight_cpu_s_per_gb", "(6) proxy CPU per GB, eight streams", "s/GB", False, 3),
]
UPDATE_FIGURES = [
    ("update_posts_per_s", "(7) update POSTs applied, 16 keep-alive clients", "POST/s", 0),
    ("update_switch_ms", "(7) POST answer → first connection at the new endpoint, median", "ms", 3),
    ("update_switch_p99_ms", "(7) same, p99 of the trials", "ms", 3),
]
# PSS rather than RSS: RSS counts socat's shared pages once per fork. For a
# single process the two are the same.
CHART = ["single_gbps", "eight_gbps", "conn_rps", "conn_cpu_us", "ka_rps", "ka_p99_ms",
         "ka_cpu_us", "idle_pss_kib", "single_cpu_s_per_gb"]

TESTS = {
    "single": "test_single",
    "eight": "test_eight",
    "conn": "test_conn",
    "keepalive": "test_keepalive",
    "idle": "test_idle",
    "update": "test_update",
}


def medians(rounds):
    """{subject: [per-run dict or None]} -> {subject: {key: median}}."""
    out = {}
    for subject, runs in rounds.items():
        keys = {k for r in runs if r for k, v in r.items() if v is not None}
        out[subject] = {k: statistics.median([r[k] for r in runs if r and r.get(k) is not None])
                        for k in keys}
    return out


def haproxy_best(med, key, higher):
    vals = [med.get(s, {}).get(key) for s in ("haproxy", "haproxy-splice")]
    vals = [v for v in vals if v is not None]
    if not vals:
        return None
    return max(vals) if higher else min(vals)


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def fmt(v, digits=2):
    if v is None:
        return "–"
    if isinstance(v, float) and digits == 0:
        return f"{v:,.0f}"
    return f"{v:,.{digits}f}"


def goals(med):
    p = med.get("portlark", {})
    d = med.get("direct", {})
    hb = lambda k, hi: haproxy_best(med, k, hi)  # noqa: E731
    splice = med.get("haproxy-splice", {})
    rows = []

    def goal(text, measured, ok):
        rows.append((text, measured, "–" if ok is None else ("yes" if ok else "no")))

    def both(x, y):
        return None if x is None or y is None else (x and y)

    def ge(r, k):
        return None if r is None else r >= k

    def le(r, k):
        return None if r is None else r <= k

    r1h, r1d = ratio(p.get("single_gbps"), hb("single_gbps", True)), ratio(p.get("single_gbps"), d.get("single_gbps"))
    goal("one bulk stream ≥ 1.1 × best HAProxy and ≥ 0.8 × direct",
         f"{fmt(r1h)} × HAProxy, {fmt(r1d)} × direct", both(ge(r1h, 1.1), ge(r1d, 0.8)))
    r2h, r2d = ratio(p.get("eight_gbps"), hb("eight_gbps", True)), ratio(p.get("eight_gbps"), d.get("eight_gbps"))
    goal("eight bulk streams ≥ 1.2 × best HAProxy and ≥ 0.6 × direct",
         f"{fmt(r2h)} × HAProxy, {fmt(r2d)} × direct", both(ge(r2h, 1.2), ge(r2d, 0.6)))
    r3 = ratio(p.get("conn_rps"), hb("conn_rps", True))
    goal("new connections per second ≥ 1.2 × best HAProxy", f"{fmt(r3)} × HAProxy", ge(r3, 1.2))
    r4 = ratio(p.get("ka_rps"), hb("ka_rps", True))
    p99 = ratio(p.get("ka_p99_ms"), hb("ka_p99_ms", False))
    goal("keep-alive requests per second ≥ 1.0 × HAProxy, p99 no higher",
         f"{fmt(r4)} × HAProxy, p99 {fmt(p99)} × HAProxy's", both(ge(r4, 1.0), le(p99, 1.0)))
    rss = p.get("idle_rss_kib")
    goal("resident memory per idle pair ≤ 2 KiB", f"{fmt(rss)} KiB", le(rss, 2.0))
    r6 = ratio(p.get("single_cpu_s_per_gb"), splice.get("single_cpu_s_per_gb"))
    goal("CPU seconds per GB ≤ 0.9 × HAProxy with splice", f"{fmt(r6)} × HAProxy splice-auto", le(r6, 0.9))
    posts, misses = p.get("update_posts_per_s"), p.get("update_misses_total")
    goal("update service ≥ 10,000 POSTs per second from 16 keep-alive clients",
         f"{fmt(posts, 0)} POST/s", ge(posts, 10000))
    trials = p.get("update_trials_total")
    goal("first connection after a POST's answer uses the new list",
         "–" if trials is None else f"{trials - misses} of {trials} trials",
         None if trials is None else (trials > 0 and misses == 0))
    return rows


def tool_versions(portlark):
    def first_line(argv, pattern=None):
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            return "?"
        lines = (r.stdout + r.stderr).splitlines()
        if pattern:
            lines = [line for line in lines if re.search(pattern, line)]
        return lines[0].strip() if lines else "?"

    return {
        "portlark": first_line([portlark, "--version"]),
        "HAProxy": first_line(["haproxy", "-v"], "version"),
        "nginx": first_line(["nginx", "-v"]),
        "socat": first_line(["socat", "-V"], "socat version"),
        "iperf3": first_line(["iperf3", "-v"]),
        "iperf": first_line(["iperf", "-v"]),
        "wrk": first_line(["wrk", "-v"]),
    }


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


SETTINGS = ["rounds", "seconds", "idle_conns", "conn_threads", "conn_conns", "ka_threads", "ka_conns",
            "backend_workers", "update_trials"]


def merge_rounds(rounds, n):
    """{test: {subject: [run]}} -> {subject: [one dict per round]}."""
    merged = {}
    for per_subject in rounds.values():
        for subject, runs in per_subject.items():
            merged.setdefault(subject, [{} for _ in range(n)])
            for i, r in enumerate(runs):
                if r:
                    merged[subject][i].update(r)
    return merged


def write_results(bench, merged, subjects, out_dir, started, elapsed, netns):
    med = medians({s: [r or None for r in runs] for s, runs in merged.items()})
    if "portlark" in merged:
        upd = [r for r in merged["portlark"] if "update_trials" in r]
        if upd:
            med["portlark"]["update_trials_total"] = sum(r["update_trials"] for r in upd)
            med["portlark"]["update_misses_total"] = sum(r["update_misses"] for r in upd)
            med["portlark"]["update_errors_total"] = sum(r["update_errors"] for r in upd)
    versions = tool_versions(bench.portlark)
    peers = [s for s in subjects if s not in ("portlark",)]

    lines = ["# portlark benchmark results", ""]
    lines.append(f"Run of {started} UTC on {CORES} cores ({cpu_model()}), Linux {platform.release()}, "
                 f"loopback only{' (private network namespace)' if netns else ''}; "
                 f"{bench.args.rounds} rounds of {bench.seconds} s per test, the subjects interleaved "
                 f"in every round; medians of the rounds. Whole run: {elapsed / 60:.1f} min. "
                 "Regenerate with `make bench` (bench/README.md).")
    lines += ["", "Tools: " + "; ".join(f"{k}: {v}" for k, v in versions.items()) + ".", ""]
    lines += [f"Load: iperf3 (one stream), iperf2 `-P 8` (eight streams), wrk against nginx serving 1 KiB "
              f"(`-t {bench.args.conn_threads} -c {bench.args.conn_conns} -H 'Connection: close'` for new "
              f"connections, `-t {bench.args.ka_threads} -c {bench.args.ka_conns}` for keep-alive; "
              f"{bench.args.backend_workers} nginx workers), {bench.args.idle_conns} idle pairs to an "
              "in-process holder (16 bytes each way once, then idle). HAProxy: `mode tcp`, "
              f"`nbthread {CORES}`; nginx stream: `worker_processes auto`; socat: `fork`; "
              "portlark: `--host`, default policy, one endpoint.", ""]

    lines += ["## Figures (medians)", ""]
    lines.append("| figure | unit | " + " | ".join(LABELS[s] for s in subjects) + " |")
    lines.append("|---|---|" + "---:|" * len(subjects))
    for key, label, unit, higher, digits in FIGURES:
        if not any(key in med.get(s, {}) for s in subjects):
            continue
        arrow = "↑" if higher else "↓"
        lines.append(f"| {label} {arrow} | {unit} | " +
                     " | ".join(fmt(med.get(s, {}).get(key), digits) for s in subjects) + " |")
    lines += ["", "↑ higher is better, ↓ lower is better; – not applicable or not measured.",
              "CPU is utime+stime of all the subject's processes (socat's forks included) "
              "read from /proc before and after the load; memory is the growth of RSS (and PSS) "
              "summed over them, divided by the pairs held.", ""]

    if "portlark" in subjects:
        lines += ["## Ratios: portlark ÷ others", ""]
        cols = [("direct", "direct")] + [("best", "HAProxy (best)")] + \
            [(s, LABELS[s]) for s in peers if s != "direct"]
        lines.append("| figure | " + " | ".join(c[1] for c in cols) + " |")
        lines.append("|---|" + "---:|" * len(cols))
        chart_rows = []
        for key, label, unit, higher, digits in FIGURES:
            pv = med.get("portlark", {}).get(key)
            if pv is None:
                continue
            vals = {}
            for s, _ in cols:
                other = haproxy_best(med, key, higher) if s == "best" else med.get(s, {}).get(key)
                vals[s] = ratio(pv, other)
            lines.append(f"| {label} {'↑' if higher else '↓'} | " +
                         " | ".join(fmt(vals[s]) for s, _ in cols) + " |")
            if key in CHART:
                chart_rows.append((label, higher, vals))
        lines += ["", "HAProxy (best) is the better of the two HAProxy configurations for each figure.", ""]

        lines += ["## Goals", "", "| goal | measured | holds |", "|---|---|---|"]
        for text, measured, ok in goals(med):
            lines.append(f"| {text} | {measured} | {ok} |")
        lines.append("")

        p = med.get("portlark", {})
        if "update_posts_per_s" in p:
            lines += ["## Update service (portlark only)", "", "| figure | unit | portlark |", "|---|---|---:|"]
            for key, label, unit, digits in UPDATE_FIGURES:
                lines.append(f"| {label} | {unit} | {fmt(p.get(key), digits)} |")
            lines.append(f"| failed POSTs (errors or non-2xx) over all rounds | count | "
                         f"{p.get('update_errors_total', 0)} |")
            lines.append(f"| trials whose first connection reached the old endpoint | count | "
                         f"{p.get('update_misses_total', 0)} of {p.get('update_trials_total', 0)} |")
            lines.append("")
        write_chart(chart_rows, cols, out_dir, bench.workdir)

    lines += ["## Rounds", "", "Every run's figures, in round order (– a failed run, see the log).", ""]
    lines.append("| figure | subject | rounds |")
    lines.append("|---|---|---|")
    for key, label, unit, higher, digits in FIGURES + [(k, l, u, True, d) for k, l, u, d in UPDATE_FIGURES]:
        for s in subjects:
            runs = merged.get(s, [])
            vals = [r.get(key) for r in runs]
            if all(v is None for v in vals):
                continue
            lines.append(f"| {label} | {LABELS[s]} | " + ", ".join(fmt(v, digits) for v in vals) + " |")
    lines.append("")
    errs = []
    for s in subjects:
        for k in ("conn_errors", "ka_errors"):
            vals = [r.get(k) for r in merged.get(s, []) if r.get(k)]
            if vals:
                errs.append(f"{LABELS[s]} {k.split('_')[0]}: {sum(vals)}")
    lines.append("wrk socket errors or non-2xx answers: " + (", ".join(errs) if errs else "none") + ".")
    lines.append("")

    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump({"started": started, "cores": CORES, "versions": versions, "subjects": subjects,
                   "elapsed_s": round(elapsed, 1), "netns": netns,
                   "settings": {k: getattr(bench.args, k) for k in SETTINGS},
                   "rounds": merged, "medians": med}, f, indent=1, sort_keys=True)


def write_chart(rows, cols, out_dir, workdir):
    if not rows or not shutil.which("gnuplot"):
        return
    series = [(s, name) for s, name in cols if any(v.get(s) is not None for _, _, v in rows)]
    data = os.path.join(workdir, "chart.dat")
    with open(data, "w") as f:
        f.write("figure " + " ".join(f'"÷ {name}"' for _, name in series) + "\n")
        for label, higher, vals in rows:
            name = label.split(") ", 1)[-1] + (" ↑" if higher else " ↓")
            f.write(f'"{name}" ' + " ".join("?" if vals.get(s) is None else f"{vals[s]:.4g}"
                                              for s, _ in series) + "\n")
    plot = ", ".join(f"'{data}' using {i + 2}{':xtic(1)' if i == 0 else ''} title columnheader({i + 2})"
                     for i in range(len(series)))
    script = f"""set terminal pngcairo size 1400,720 font "sans,10"
set output '{os.path.join(out_dir, "results.png")}'
set title "portlark ÷ other subjects, medians of interleaved rounds (↑ above 1 is better, ↓ below 1 is better)"
set datafile missing "?"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set logscale y 2
set yrange [0.0625:16]
set ytics ("1/16" 0.0625, "1/8" 0.125, "1/4" 0.25, "1/2" 0.5, "1" 1, "2" 2, "4" 4, "8" 8, "16" 16)
set grid ytics
set ylabel "ratio (log scale, clipped at 1/16 and 16)"
set xtics rotate by 20 right scale 0
set key outside right top
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb "black"
plot {plot}
"""
    gp = os.path.join(workdir, "chart.gp")
    with open(gp, "w") as f:
        f.write(script)
    r = subprocess.run(["gnuplot", gp], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        log("gnuplot failed:", r.stderr.strip())


# ---------------------------------------------------------------------------
# Profile of portlark under the one-stream, connection-rate and keep-alive loads:
# perf stat, strace -c and perf record, each over a run of its own.

def profile(bench, out_dir):
    t = bench.seconds
    procs = bench.procs
    text = [f"# portlark under load: perf stat, strace -c, perf record ({time.strftime('%Y-%m-%d %H:%M')} UTC, "
            f"{CORES} cores, {t} s loads, profilers attached for {t - 1} s after 0.5 s)", ""]
    for load in ("single", "conn", "keepalive"):
        for tool in ("perf-stat", "strace", "perf-record"):
            server = None
            if load == "single":
                backend = bench.ports.take()
                server = procs.start("iperf3-server", ["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(backend)])
                wait_listening(backend, server, "iperf3 -s")
            else:
                backend = bench.http_port
            port, proxy = bench.start_subject("portlark", backend)
            out = os.path.join(bench.workdir, f"{load}-{tool}.out")
            try:
                if load == "single":
                    argv = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(t)]
                elif load == "conn":
                    argv = ["wrk", "-t", str(bench.args.conn_threads), "-c", str(bench.args.conn_conns),
                            "-d", f"{t}s", "-H", "Connection: close", f"http://127.0.0.1:{port}/1k"]
                else:
                    argv = ["wrk", "-t", str(bench.args.ka_threads), "-c", str(bench.args.ka_conns),
                            "-d", f"{t}s", f"http://127.0.0.1:{port}/1k"]
                times0 = user_system(proxy)
                threads0 = thread_seconds(proxy)
                w0 = time.monotonic()
                client = procs.start("load", argv, capture=True)
                time.sleep(0.5)
                pid = str(proxy.pid)
                if tool == "perf-stat":
                    procs.run("perf", ["perf", "stat", "-o", out, "-e",
                                       "task-clock,context-switches,cpu-migrations,page-faults,cycles,instructions",
                                       "-p", pid, "--", "sleep", str(t - 1)], timeout=t + 30)
                elif tool == "strace":
                    tracer = procs.start("strace", ["strace", "-c", "-f", "-o", out, "-p", pid])
                    time.sleep(t - 1)
                    procs.stop(tracer, grace=10)
                else:
                    data = out + ".data"
                    procs.run("perf", ["perf", "record", "-q", "-F", "999", "-g", "-o", data, "-p", pid,
                                       "--", "sleep", str(t - 1)], timeout=t + 30)
                    rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-g", "none",
                                          "--percent-limit", "0.7", "--sort", "dso,symbol"],
                                         capture_output=True, text=True, timeout=120)
                    with open(out, "w") as f:
                        for line in rep.stdout.splitlines():
                            line = re.sub(r"(\s+-)+\s*$", "", line)  # empty sort columns
                            f.write(re.sub(r"\s{3,}", "  ", line).rstrip() + "\n")
                load_out, _ = client.communicate(timeout=t + 30)
                procs.live.pop(client.pid, None)
                times1 = user_system(proxy)
                threads1 = thread_seconds(proxy)
                wall = time.monotonic() - w0
            finally:
                procs.stop(proxy)
                procs.stop(server)
            u, sy = (times1[0] - times0[0], times1[1] - times0[1])
            text += [f"## {load}, {tool}", "",
                     f"portlark CPU over the whole load: user {u:.2f} s, system {sy:.2f} s "
                     f"({100 * sy / max(u + sy, 1e-9):.0f} % in the kernel)", ""]
            busy = sorted(((threads1[k] - threads0.get(k, 0.0)) for k in threads1), reverse=True)
            text += [f"Busiest threads over the {wall:.1f} s of the load (CPU % of one core): " +
                     ", ".join(f"{100 * b / wall:.0f}" for b in busy[:6]) +
                     f"; {sum(1 for b in busy if b > 0.05 * wall)} of {len(busy)} threads above 5 %", "",
                     "Load generator:", "```"]
            text += [line for line in load_out.decode(errors="replace").splitlines()
                     if re.search(r"receiver|sender|Requests/sec|requests in|Socket errors|Latency", line)]
            text += ["```", "", "```"]
            with open(out, errors="replace") as f:
                text += [line.rstrip() for line in f if line.strip() and not line.startswith("#")]
            text += ["```", ""]
    with open(os.path.join(out_dir, "profile.md"), "w") as f:
        f.write("\n".join(text) + "\n")


def thread_seconds(proc):
    out = {}
    for tid in os.listdir(f"/proc/{proc.pid}/task"):
        try:
            with open(f"/proc/{proc.pid}/task/{tid}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2:].split()
        out[tid] = (int(fields[11]) + int(fields[12])) / TICK
    return out


def user_system(proc):
    with open(f"/proc/{proc.pid}/stat") as f:
        s = f.read()
    fields = s[s.rindex(")") + 2:].split()
    return int(fields[11]) / TICK, int(fields[12]) / TICK


# ---------------------------------------------------------------------------

def render(args):
    with open(args.render) as f:
        saved = json.load(f)
    for k, v in saved["settings"].items():
        setattr(args, k, v)
    args.seconds = saved["settings"]["seconds"]
    workdir = tempfile.mkdtemp(prefix="portlark-bench-")
    try:
        bench = Bench(args, workdir)
        write_results(bench, saved["rounds"], saved["subjects"], args.out, saved["started"],
                      saved["elapsed_s"], saved["netns"])
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tests", default=os.environ.get("BENCH_TESTS", ",".join(TESTS)))
    ap.add_argument("--subjects", default=os.environ.get("BENCH_SUBJECTS", ",".join(SUBJECTS)))
    ap.add_argument("--rounds", type=int, default=env_int("BENCH_ROUNDS", 5))
    ap.add_argument("--seconds", type=int, default=env_int("BENCH_SECONDS", 5))
    ap.add_argument("--idle-conns", type=int, default=env_int("BENCH_IDLE_CONNS", 5000))
    ap.add_argument("--conn-threads", type=int, default=env_int("BENCH_CONN_THREADS", 8))
    ap.add_argument("--conn-conns", type=int, default=env_int("BENCH_CONN_CONNS", 128))
    ap.add_argument("--ka-threads", type=int, default=env_int("BENCH_KA_THREADS", 4))
    ap.add_argument("--ka-conns", type=int, default=env_int("BENCH_KA_CONNS", 64))
    ap.add_argument("--backend-workers", type=int, default=env_int("BENCH_BACKEND_WORKERS", 4))
    ap.add_argument("--update-trials", type=int, default=env_int("BENCH_UPDATE_TRIALS", 200))
    ap.add_argument("--out", default=os.environ.get("BENCH_OUT", HERE))
    ap.add_argument("--profile", action="store_true",
                    help="profile portlark under the one-stream, connection-rate and keep-alive loads into profile.md")
    ap.add_argument("--render", metavar="JSON",
                    help="write results.md and results.png again from a results.json, without measuring")
    args = ap.parse_args()
    if args.render:
        render(args)
        return
    tests = [t for t in args.tests.split(",") if t]
    subjects = [s for s in SUBJECTS if s in args.subjects.split(",")]
    for t in tests:
        if t not in TESTS:
            sys.exit(f"unknown test {t}; known: {', '.join(TESTS)}")

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if nofile < 2 * args.idle_conns + 1000:
        sys.exit(f"the open-file limit {nofile} is too low for {args.idle_conns} idle pairs")

    workdir = tempfile.mkdtemp(prefix="portlark-bench-")
    os.chmod(workdir, 0o755)  # nginx workers read the 1 KiB file
    bench = Bench(args, workdir)
    bench.nofile = nofile
    if "portlark" in subjects and not os.access(bench.portlark, os.X_OK):
        sys.exit(f"no portlark program at {bench.portlark} (make build, or set PORTLARK_BIN)")

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    netns = os.environ.get("BENCH_IN_NETNS") == "1"  # set by run.sh
    started = time.strftime("%Y-%m-%d %H:%M", time.gmtime())
    t_start = time.monotonic()
    failures = 0
    rounds = {}
    try:
        bench.start_backends()
        if args.profile:
            profile(bench, args.out)
            log(f"wrote {os.path.join(args.out, 'profile.md')}")
            return
        log(f"{CORES} cores, {args.rounds} rounds x {args.seconds} s, subjects: {', '.join(subjects)}; "
            f"work files in {workdir}")
        for test in tests:
            fn = getattr(bench, TESTS[test])
            rounds[test] = {s: [] for s in subjects}
            for r in range(args.rounds):
                for s in subjects:
                    t0 = time.monotonic()
                    try:
                        m = fn(s)
                    except Exception as e:
                        failures += 1
                        log(f"{test} round {r + 1} {s}: FAILED: {e}")
                        m = None
                    rounds[test][s].append(m)
                    if m is not None:
                        shown = ", ".join(f"{k}={v:.4g}" for k, v in m.items() if v is not None)
                        log(f"{test} round {r + 1} {s}: {shown} ({time.monotonic() - t0:.1f} s)")
                    time.sleep(0.3)
        write_results(bench, merge_rounds(rounds, args.rounds), subjects, args.out, started,
                      time.monotonic() - t_start, netns)
        log(f"wrote {os.path.join(args.out, 'results.md')} in {(time.monotonic() - t_start) / 60:.1f} min")
    finally:
        bench.procs.stop_all()
        if failures == 0 and not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            log(f"logs kept in {workdir}")


if __name__ == "__main__":
    main()
