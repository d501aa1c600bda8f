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

import cores
import cpu_profile
from procstat import cpu_seconds, listening, memory_kib, wait_listening

HERE = os.path.dirname(os.path.abspath(__file__))
# The cores this run may use (taskset narrows them), not all of the machine's,
# split into disjoint sets for the subject, the load and the backends
# (cores.py; BENCH_SPLIT): set in main. The peers' thread counts follow the
# subject's set, the busy loops beside a load run on it.
LAYOUT = cores.Layout.from_affinity("shared")
UPDATE_PORT = 9923  # fixed in portlark
# The nginx backend listens on each; pools and held pairs spread over them.
BACKEND_IPS = [f"127.0.0.{i}" for i in range(1, 9)]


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

    def start(self, name, argv, env=None, capture=False, role=None, count=None):
        """Starts `argv` on the cores of `role` (cores.py), if given; on the
        first `count` of them if given."""
        logf = open(os.path.join(self.workdir, name + ".log"), "ab")
        if role:
            argv = LAYOUT.prefix(role, count) + list(argv)
        p = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if capture else logf,
            stderr=logf, start_new_session=True, env=env)
        logf.close()
        self.live[p.pid] = p
        return p

    def run(self, name, argv, timeout, env=None, role="load", count=None):
        """Runs a tool to completion (killed after `timeout` s); its stdout."""
        p = self.start(name, argv, env=env, capture=True, role=role, count=count)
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
# /proc readings (procstat.py) and ports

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

SUBJECTS = ["direct", "portlark", "haproxy", "haproxy-splice", "nginx", "socat", "portlark-b"]
LABELS = {
    "direct": "direct",
    "portlark": "portlark",
    # Another build of portlark (PORTLARK_BIN_B), for an A/B of two builds;
    # only where asked for (BENCH_SUBJECTS).
    "portlark-b": "portlark B",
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
        self.portlark_b = os.environ.get("PORTLARK_BIN_B", "")
        self.http_port = None
        self.iperf2_port = None
        self.nofile = 20000
        self.nofile_note = ""  # why fewer pairs are held than asked for, if so
        self.held_note = ""

    # -- subjects ------------------------------------------------------------

    def version_of(self, subject):
        """What `subject`'s program says of its version."""
        return {"portlark": lambda: first_line([self.portlark, "--version"]),
                "portlark-b": lambda: first_line([self.portlark_b, "--version"]),
                "nginx": lambda: first_line(["nginx", "-v"]),
                "haproxy": lambda: first_line(["haproxy", "-v"], "version"),
                "haproxy-splice": lambda: first_line(["haproxy", "-v"], "version"),
                "socat": lambda: first_line(["socat", "-V"], "socat version")}.get(subject, lambda: "?")()

    def start_subject(self, subject, backend, endpoint=None, upstreams=None, policy=None, endpoints=None):
        """Starts `subject` forwarding a fresh port to 127.0.0.1:`backend`, or
        to the (address, port) pairs of `upstreams` with `policy` ("random" or
        "round_robin"; the peers' own names follow); portlark may be given
        its endpoint texts instead. Returns (port, process), process None
        for direct."""
        if subject == "direct":
            return backend, None
        port = self.ports.take()
        upstreams = upstreams or [("127.0.0.1", backend)]
        if subject in ("portlark", "portlark-b"):
            texts = endpoints or [endpoint or f"{ip}:{p}" for ip, p in upstreams]
            argv = [self.portlark if subject == "portlark" else self.portlark_b, "--host", str(port), *texts]
            if policy:
                argv.insert(1, f"--policy={policy}")
        elif subject.startswith("haproxy"):
            argv = ["haproxy", "-db", "-f", self.haproxy_conf(port, upstreams, subject == "haproxy-splice", policy)]
        elif subject == "nginx":
            argv = ["nginx", "-e", os.path.join(self.workdir, "nginx-stream.err"),
                    "-p", self.workdir, "-c", self.nginx_stream_conf(port, upstreams, policy)]
        elif subject == "socat":
            argv = ["socat", f"TCP4-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr,backlog=4096",
                    f"TCP4:127.0.0.1:{backend}"]
        else:
            raise ValueError(subject)
        proc = self.procs.start(subject, argv, role="subject")
        try:
            wait_listening(port, proc, subject, timeout=60)
        except Exception:
            self.procs.stop(proc)
            raise
        return port, proc

    def haproxy_conf(self, port, upstreams, splice, policy=None):
        # maxconn stays low enough that HAProxy's own descriptor count (two
        # per connection plus a quarter of maxconn in splice pipes) fits
        # the open-file limit.
        maxconn = min(6000, self.nofile * 2 // 5)
        balance = {"random": "    balance random\n", "round_robin": "    balance roundrobin\n",
                   "least_conn": "    balance leastconn\n"}.get(policy, "")
        servers = "".join(f"    server s{i} {ip}:{p}\n" for i, (ip, p) in enumerate(upstreams))
        text = f"""global
    nbthread {LAYOUT.count("subject")}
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
{balance}{servers}"""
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

    def nginx_stream_conf(self, port, upstreams, policy=None):
        if len(upstreams) == 1 and not policy:
            target = f"{upstreams[0][0]}:{upstreams[0][1]}"
            pool = ""
        else:
            target = "pool"
            directive = {"random": "        random;\n", "least_conn": "        least_conn;\n"}.get(policy, "")
            pool = ("    upstream pool {\n" + directive +
                    "".join(f"        server {ip}:{p};\n" for ip, p in upstreams) + "    }\n")
        text = f"""load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes {LAYOUT.count("subject")};
{self.nginx_common(f"nginx-stream-{port}")}
stream {{
{pool}    server {{
        listen 127.0.0.1:{port} backlog=4096;
        proxy_pass {target};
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
        # Several loopback addresses, so pools of endpoints and many held
        # pairs spread over more than one address pair's ephemeral ports.
        listens = "\n".join(f"        listen {ip}:{self.http_port} backlog=4096;" for ip in BACKEND_IPS)
        conf = os.path.join(self.workdir, "nginx-backend.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes {self.args.backend_workers};
{self.nginx_common("nginx-backend")}
http {{
    access_log off;
    keepalive_requests 1000000;
    keepalive_timeout 300s;
    client_header_timeout 600s;
    client_body_temp_path {self.workdir}/tmp-body;
    proxy_temp_path {self.workdir}/tmp-proxy;
    fastcgi_temp_path {self.workdir}/tmp-fcgi;
    uwsgi_temp_path {self.workdir}/tmp-uwsgi;
    scgi_temp_path {self.workdir}/tmp-scgi;
    server {{
{listens}
        location / {{ root {www}; }}
    }}
}}
""")
        p = self.procs.start("nginx-backend", ["nginx", "-e", os.path.join(self.workdir, "nginx-backend.err"),
                                               "-p", self.workdir, "-c", conf], role="backend")
        wait_listening(self.http_port, p, "the nginx backend")
        self.iperf2_port = self.ports.take()
        p = self.procs.start("iperf2-server", ["iperf", "-s", "-B", "127.0.0.1", "-p", str(self.iperf2_port)],
                             role="backend")
        wait_listening(self.iperf2_port, p, "the iperf2 server")

    # -- tests -------------------------------------------------------------------

    def test_single(self, subject):
        backend = self.ports.take()
        # iperf3 moves its one stream on one thread: each end on one core,
        # so that a round does not depend on which of its set's cores it
        # was on, or how often it moved between them.
        server = self.procs.start("iperf3-server", ["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(backend)],
                                  role="backend", count=1)
        proxy = None
        try:
            wait_listening(backend, server, "iperf3 -s")
            port, proxy = self.start_subject(subject, backend)
            c0 = cpu_seconds(proxy)
            out = self.procs.run("iperf3-client", ["iperf3", "-c", "127.0.0.1", "-p", str(port),
                                                   "-t", str(self.seconds), "-J"], timeout=self.seconds + 30, count=1)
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

    def http_test(self, subject, close, busy=False, upstreams=None, policy=None, proc=None,
                  threads=None, conns=None):
        """wrk through `subject` (or through the already running `proc`, a
        (port, process) pair) to the nginx backend; with `busy`, a bounded
        CPU load runs beside it on half of the cores."""
        port, proxy = proc or self.start_subject(subject, self.http_port, upstreams=upstreams, policy=policy)
        try:
            with BusyLoad(self.procs, busy_loops() if busy else 0, self.seconds + 60):
                c0 = cpu_seconds(proxy)
                extra = ("-H", "Connection: close") if close else ()
                if close:
                    threads, conns = threads or self.args.conn_threads, conns or self.args.conn_conns
                else:
                    threads, conns = threads or self.args.ka_threads, conns or self.args.ka_conns
                s = self.wrk(f"http://127.0.0.1:{port}/1k", threads, conns, extra)
                c1 = cpu_seconds(proxy)
        finally:
            if proc is None:
                self.procs.stop(proxy)
        if s["requests"] == 0:
            raise RuntimeError("no request completed")
        cpu_us = None if proxy is None else (c1 - c0) * 1e6 / s["requests"]
        bad = s["errors"] + s["non2xx"]
        if close:
            return {"rps": s["rps"], "cpu_us": cpu_us, "errors": bad, "p99_ms": s["p99_us"] / 1e3}
        return {"rps": s["rps"], "p50_ms": s["p50_us"] / 1e3, "p99_ms": s["p99_us"] / 1e3,
                "cpu_us": cpu_us, "errors": bad}

    def test_conn(self, subject, busy=False):
        r = self.http_test(subject, close=True, busy=busy)
        tag = "conn_busy" if busy else "conn"
        return {f"{tag}_rps": r["rps"], f"{tag}_cpu_us": r["cpu_us"], f"{tag}_errors": r["errors"]}

    def test_keepalive(self, subject, busy=False):
        r = self.http_test(subject, close=False, busy=busy)
        tag = "ka_busy" if busy else "ka"
        return {f"{tag}_rps": r["rps"], f"{tag}_p50_ms": r["p50_ms"], f"{tag}_p99_ms": r["p99_ms"],
                f"{tag}_cpu_us": r["cpu_us"], f"{tag}_errors": r["errors"]}

    def test_conn_busy(self, subject):
        return self.test_conn(subject, busy=True)

    def test_keepalive_busy(self, subject):
        return self.test_keepalive(subject, busy=True)

    def test_clients(self, subject):
        """New connections/s and p99 for 16, 128 and 1,024 concurrent clients."""
        if subject not in CLIENT_SUBJECTS:
            return None
        out = {}
        for n in CLIENT_COUNTS:
            r = self.http_test(subject, close=True, threads=min(8, n), conns=n)
            out[f"clients_{n}_rps"] = r["rps"]
            out[f"clients_{n}_p99_ms"] = r["p99_ms"]
            out["clients_errors"] = out.get("clients_errors", 0) + r["errors"]
        return out

    def test_pool(self, subject):
        """New connections/s with pools of 1, 1,000 and 100,000 endpoints, at
        random and in turn. The peers take the same pool in their own
        configuration up to --pool-peer-max endpoints; portlark gets the
        first endpoint on its command line and the rest through its update
        service, as a running balancer would."""
        if subject not in POOL_SUBJECTS:
            return None
        out = {}
        for policy in POLICIES:
            for n in POOL_SIZES:
                if subject != "portlark" and n > self.args.pool_peer_max:
                    continue
                ups = pool_upstreams(n, self.http_port)
                if subject == "portlark":
                    port, proxy = self.start_subject(subject, self.http_port, policy=policy,
                                                     endpoints=[f"{ups[0][0]}:{ups[0][1]}:p0"])
                    try:
                        wait_listening(UPDATE_PORT, proxy, "portlark's update service")
                        post_many(pool_messages(ups[1:], first=1))
                        r = self.http_test(subject, close=True, proc=(port, proxy))
                    finally:
                        self.procs.stop(proxy)
                else:
                    r = self.http_test(subject, close=True, upstreams=ups, policy=policy)
                out[f"pool_{policy}_{n}_rps"] = r["rps"]
                out["pool_errors"] = out.get("pool_errors", 0) + r["errors"]
        return out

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


    def test_posts(self, subject):
        """The time of one update POST (add, replace, remove) with one
        endpoint and with 100,000 in the list, on one keep-alive connection;
        RSS before, with and after the 100,000."""
        if subject != "portlark":
            return None
        n = self.args.post_pool
        ups = pool_upstreams(n, self.http_port)
        port, proxy = self.start_subject(subject, self.http_port, endpoints=[f"{ups[0][0]}:{ups[0][1]}:p0"])
        out = {}
        try:
            wait_listening(UPDATE_PORT, proxy, "portlark's update service")
            time.sleep(0.3)
            out["posts_rss_start_mib"] = memory_kib(proxy)[0] / 1024
            rng = random.Random(1)
            with UpdateClient() as c:
                out.update(post_trials(c, ups[:1], 1, "1", self.args.post_trials, rng))
            t0 = time.perf_counter()
            post_many(pool_messages(ups[1:], first=1))
            out["posts_bulk_per_s"] = (n - 1) / (time.perf_counter() - t0)
            time.sleep(0.3)
            out["posts_rss_full_mib"] = memory_kib(proxy)[0] / 1024
            with UpdateClient() as c:
                out.update(post_trials(c, ups, n, "n", self.args.post_trials, rng))
            post_many([json.dumps({"Endpoint": {"Id": f"p{i}"}, "Remove": True}).encode() for i in range(n)])
            time.sleep(1.0)
            out["posts_rss_removed_mib"] = memory_kib(proxy)[0] / 1024
        finally:
            self.procs.stop(proxy)
        return out

    def test_held(self, subject):
        """Many idle pairs held through portlark, spread over several
        loopback addresses on both sides: RSS per pair, and new
        connections/s before and while they are held."""
        if subject != "portlark":
            return None
        import resource
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
        # portlark holds two descriptors per pair, and the load beside them.
        n = min(self.args.held_pairs, (nofile - 2 * self.args.conn_conns - 1000) // 2)
        ups = [(ip, self.http_port) for ip in BACKEND_IPS]
        port, proxy = self.start_subject(subject, self.http_port, upstreams=ups, policy="round_robin")
        clients = []
        try:
            before = self.http_test(subject, close=True, proc=(port, proxy))
            time.sleep(0.5)
            base_fds = len(os.listdir(f"/proc/{proxy.pid}/fd"))
            rss0 = memory_kib(proxy)[0]
            deadline = time.monotonic() + 120
            # In waves of 512 sockets not yet paired, so no accept queue
            # overflows; spread over the addresses portlark listens on. A
            # balancer whose pair budget (drawn from the open-file limit) is
            # spent leaves the rest waiting in its queue: the count stops
            # growing, and that is as many as it holds.
            paired, grew = 0, time.monotonic()
            while len(clients) < n or paired < n:
                if time.monotonic() > deadline or time.monotonic() - grew > 3:
                    break
                while len(clients) < n and len(clients) - paired < 256:
                    c = socket.socket()
                    c.setblocking(False)
                    c.connect_ex((BACKEND_IPS[len(clients) % len(BACKEND_IPS)], port))
                    clients.append(c)
                time.sleep(0.01)
                now = (len(os.listdir(f"/proc/{proxy.pid}/fd")) - base_fds) // 2
                if now > paired:
                    paired, grew = now, time.monotonic()
                if proxy.poll() is not None:
                    raise RuntimeError(f"portlark exited with {proxy.returncode}")
            if paired < n:
                # Room for the load measured beside the held pairs.
                keep = max(0, paired - 4 * self.args.conn_conns)
                for c in clients[keep:]:
                    c.close()
                clients = clients[:keep]
                time.sleep(1.0)
                n = (len(os.listdir(f"/proc/{proxy.pid}/fd")) - base_fds) // 2
                self.held_note = (f"portlark held at most {paired:,} pairs: its pair budget, drawn from the "
                                  f"open-file limit of {nofile:,}, was spent; {n:,} were kept for the figures.")
            if n <= 0:
                raise RuntimeError("no pair was set up")
            # A request line without its end: the backend waits for the rest.
            for c in clients:
                c.send(b"GET /1k HTTP/1.1\r\n")
            time.sleep(1.0)
            rss1 = memory_kib(proxy)[0]
            during = self.http_test(subject, close=True, proc=(port, proxy))
            still = (len(os.listdir(f"/proc/{proxy.pid}/fd")) - base_fds) // 2
        finally:
            for c in clients:
                c.close()
            self.procs.stop(proxy)
        return {"held_pairs": n, "held_rss_kib": (rss1 - rss0) / n, "held_conn_before_rps": before["rps"],
                "held_conn_during_rps": during["rps"], "held_still": still,
                "held_errors": before["errors"] + during["errors"]}


def busy_loops():
    """How many busy loops a "CPU load beside" runs: one for every two
    cores of the subject's (at least one) when the cores are split, else
    one for every two of the run's."""
    return max(1, LAYOUT.count("subject") // 2)


class BusyLoad:
    """`n` busy loops beside a load: shells spinning in place on the
    subject's cores, each ending by itself after `limit` s if nothing stops
    it first."""

    def __init__(self, procs, n, limit):
        self.procs, self.n, self.limit, self.live = procs, n, limit, []

    def __enter__(self):
        for _ in range(self.n):
            self.live.append(self.procs.start("busy", ["timeout", str(self.limit), "sh", "-c", "while :; do :; done"],
                                              role="subject"))
        return self

    def __exit__(self, *exc):
        for p in self.live:
            self.procs.stop(p, grace=0.5)
        self.live = []


def pool_upstreams(n, port):
    """`n` endpoints of the nginx backend, spread over its addresses."""
    return [(BACKEND_IPS[i % len(BACKEND_IPS)], port) for i in range(n)]


def pool_messages(ups, first=0):
    return [json.dumps({"Endpoint": {"Id": f"p{first + i}", "Ip": ip, "Port": p}, "Remove": False},
                       separators=(",", ":")).encode() for i, (ip, p) in enumerate(ups)]


def post_request(body):
    return (b"POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


def post_many(bodies, timeout=300):
    """POSTs every body to the update service on one connection, pipelined;
    fails unless every answer is 200."""
    if not bodies:
        return
    import threading
    s = socket.create_connection(("127.0.0.1", UPDATE_PORT), timeout=timeout)
    blob = b"".join(post_request(b) for b in bodies)
    sender = threading.Thread(target=s.sendall, args=(blob,), daemon=True)
    sender.start()
    buf, pos, answers = bytearray(), 0, 0
    try:
        while answers < len(bodies):
            chunk = s.recv(1 << 20)
            if not chunk:
                raise RuntimeError(f"the update service closed after {answers} of {len(bodies)} answers")
            buf += chunk
            while True:
                i = buf.find(b"\r\n\r\n", pos)
                if i < 0:
                    break
                answers += 1
                pos = i + 4
        sender.join(timeout)
    finally:
        s.close()
    ok = buf.count(b"HTTP/1.1 200 ")
    if ok != len(bodies):
        raise RuntimeError(f"{len(bodies) - ok} of {len(bodies)} update POSTs were not answered 200")


class UpdateClient:
    """One keep-alive connection to the update service, timing POSTs."""

    def __enter__(self):
        self.s = socket.create_connection(("127.0.0.1", UPDATE_PORT), timeout=10)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        return self

    def __exit__(self, *exc):
        self.s.close()

    def post(self, message):
        """Seconds from sending the request to reading all of its answer."""
        req = post_request(json.dumps(message, separators=(",", ":")).encode())
        t0 = time.perf_counter()
        self.s.sendall(req)
        while b"\r\n\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise RuntimeError("the update service closed the connection")
            self.buf += chunk
        t = time.perf_counter() - t0
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 200 "):
            raise RuntimeError("update answered " + head.split(b"\r\n", 1)[0].decode(errors="replace"))
        return t


def post_trials(client, ups, n, tag, trials, rng):
    """Median µs of replacing, removing and adding back an endpoint picked at
    random from the pool p0..p{n-1}; the list keeps its length."""
    times = {"replace": [], "remove": [], "add": []}
    for t in range(trials):
        i = rng.randrange(n)
        ip, port = ups[i]
        ep = {"Id": f"p{i}", "Ip": ip, "Port": port}
        times["replace"].append(client.post({"Endpoint": dict(ep, Ip=BACKEND_IPS[t % len(BACKEND_IPS)]),
                                             "Remove": False}))
        times["remove"].append(client.post({"Endpoint": {"Id": ep["Id"]}, "Remove": True}))
        times["add"].append(client.post({"Endpoint": ep, "Remove": False}))
    return {f"post_{kind}_{tag}_us": statistics.median(v) * 1e6 for kind, v in times.items()}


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

# Concurrent clients of the new-connection sweep, and who takes part in it.
CLIENT_COUNTS = [16, 128, 1024]
CLIENT_SUBJECTS = ["portlark", "haproxy", "nginx"]
# Pools of endpoints for the new-connection rate; the peers that take them.
POOL_SIZES = [1, 1000, 100000]
POOL_SUBJECTS = ["portlark", "haproxy", "nginx"]
POLICIES = ["random", "round_robin", "least_conn"]
# Who the profile (--profile) compares, unless BENCH_SUBJECTS names others.
PROFILE_SUBJECTS = ["portlark", "nginx"]
# The peers a goal compares against ("the best peer").
PEERS = ["haproxy", "haproxy-splice", "nginx"]

# (key, label, unit, higher is better, digits)
FIGURES = [
    ("single_gbps", "(1) one bulk stream", "Gbit/s", True, 2),
    ("eight_gbps", "(2) eight bulk streams", "Gbit/s", True, 2),
    ("conn_rps", "(3) new connections", "conn/s", True, 0),
    ("conn_cpu_us", "(3) proxy CPU per connection", "µs", False, 1),
    ("conn_busy_rps", "(3b) new connections, CPU load beside", "conn/s", True, 0),
    ("conn_busy_cpu_us", "(3b) proxy CPU per connection, CPU load beside", "µs", False, 1),
    ("ka_rps", "(4) keep-alive requests", "req/s", True, 0),
    ("ka_p50_ms", "(4) keep-alive latency p50", "ms", False, 3),
    ("ka_p99_ms", "(4) keep-alive latency p99", "ms", False, 3),
    ("ka_cpu_us", "(4) proxy CPU per request", "µs", False, 2),
    ("ka_busy_rps", "(4b) keep-alive requests, CPU load beside", "req/s", True, 0),
    ("ka_busy_p50_ms", "(4b) keep-alive latency p50, CPU load beside", "ms", False, 3),
    ("ka_busy_p99_ms", "(4b) keep-alive latency p99, CPU load beside", "ms", False, 3),
    ("ka_busy_cpu_us", "(4b) proxy CPU per request, CPU load beside", "µs", False, 2),
    ("idle_rss_kib", "(5) RSS per idle pair", "KiB", False, 2),
    ("idle_pss_kib", "(5) PSS per idle pair", "KiB", False, 2),
    ("single_cpu_s_per_gb", "(6) proxy CPU per GB, one stream", "s/GB", False, 3),
    ("eight_cpu_s_per_gb", "(6) proxy CPU per GB, eight streams", "s/GB", False, 3),
] + [
    (f"pool_{pol}_{n}_rps", f"(8) new connections, {n:,} endpoint{'s' if n > 1 else ''}, {pol}", "conn/s", True, 0)
    for pol in POLICIES for n in POOL_SIZES
] + [
    fig for n in CLIENT_COUNTS for fig in (
        (f"clients_{n}_rps", f"(9) new connections, {n:,} clients", "conn/s", True, 0),
        (f"clients_{n}_p99_ms", f"(9) latency p99, new connections, {n:,} clients", "ms", False, 2))
]
UPDATE_FIGURES = [
    ("update_posts_per_s", "(7) update POSTs applied, 16 keep-alive clients", "POST/s", 0),
    ("update_switch_ms", "(7) POST answer → first connection at the new endpoint, median", "ms", 3),
    ("update_switch_p99_ms", "(7) same, p99 of the trials", "ms", 3),
]
# portlark alone: one update POST's time against the list's length, memory
# of a long list, and many idle pairs held.
SCALE_FIGURES = [
    ("post_add_1_us", "(10) POST adding an endpoint, 1 in the list, median", "µs", 0),
    ("post_add_n_us", "(10) POST adding an endpoint, 100,000 in the list, median", "µs", 0),
    ("post_replace_1_us", "(10) POST replacing an endpoint, 1 in the list, median", "µs", 0),
    ("post_replace_n_us", "(10) POST replacing an endpoint, 100,000 in the list, median", "µs", 0),
    ("post_remove_1_us", "(10) POST removing an endpoint, 1 in the list, median", "µs", 0),
    ("post_remove_n_us", "(10) POST removing an endpoint, 100,000 in the list, median", "µs", 0),
    ("posts_bulk_per_s", "(10) POSTs adding 99,999 endpoints, pipelined on one connection", "POST/s", 0),
    ("posts_rss_start_mib", "(10) RSS with 1 endpoint", "MiB", 1),
    ("posts_rss_full_mib", "(10) RSS with 100,000 endpoints", "MiB", 1),
    ("posts_rss_removed_mib", "(10) RSS after removing all of them", "MiB", 1),
    ("held_pairs", "(11) idle pairs held", "pairs", 0),
    ("held_rss_kib", "(11) RSS per held pair", "KiB", 2),
    ("held_conn_before_rps", "(11) new connections before the pairs are held", "conn/s", 0),
    ("held_conn_during_rps", "(11) new connections while they are held", "conn/s", 0),
]
# PSS rather than RSS: RSS counts socat's shared pages once per fork. For a
# single process the two are the same.
CHART = ["single_gbps", "eight_gbps", "conn_rps", "conn_cpu_us", "conn_busy_rps", "ka_rps", "ka_p99_ms",
         "ka_busy_rps", "ka_busy_p99_ms", "ka_cpu_us", "idle_pss_kib", "single_cpu_s_per_gb"]

TESTS = {
    "single": "test_single",
    "eight": "test_eight",
    "conn": "test_conn",
    "conn-busy": "test_conn_busy",
    "keepalive": "test_keepalive",
    "keepalive-busy": "test_keepalive_busy",
    "idle": "test_idle",
    "update": "test_update",
    "clients": "test_clients",
    "pool": "test_pool",
    "posts": "test_posts",
    "held": "test_held",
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


def peer_best(med, key, higher):
    """The best of HAProxy (both configurations) and nginx stream."""
    vals = [med.get(s, {}).get(key) for s in PEERS]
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
    for cond, sfx in (("no load added", ""), ("CPU load beside", "_busy")):
        r3 = ratio(p.get(f"conn{sfx}_rps"), peer_best(med, f"conn{sfx}_rps", True))
        c3 = ratio(p.get(f"conn{sfx}_cpu_us"), hb(f"conn{sfx}_cpu_us", False))
        goal(f"{cond}: new connections/s ≥ 1.2 × best peer, CPU per connection ≤ 0.9 × HAProxy's",
             f"{fmt(r3)} × best peer, CPU {fmt(c3)} × HAProxy's", both(ge(r3, 1.2), le(c3, 0.9)))
        r4 = ratio(p.get(f"ka{sfx}_rps"), peer_best(med, f"ka{sfx}_rps", True))
        p99 = ratio(p.get(f"ka{sfx}_p99_ms"), peer_best(med, f"ka{sfx}_p99_ms", False))
        goal(f"{cond}: keep-alive requests/s ≥ 1.1 × best peer, p99 no higher than the best peer's",
             f"{fmt(r4)} × best peer, p99 {fmt(p99)} × best peer's", both(ge(r4, 1.1), le(p99, 1.0)))
        ng = med.get("nginx", {})
        cn = ratio(p.get(f"conn{sfx}_cpu_us"), ng.get(f"conn{sfx}_cpu_us"))
        goal(f"{cond}: CPU per new connection ≤ 0.85 × nginx stream's", f"{fmt(cn)} ×", le(cn, 0.85))
        kn = ratio(p.get(f"ka{sfx}_cpu_us"), ng.get(f"ka{sfx}_cpu_us"))
        goal(f"{cond}: CPU per keep-alive request ≤ 0.9 × nginx stream's", f"{fmt(kn)} ×", le(kn, 0.9))
    # An A/B of two builds: the rates of this one within 2 % of the other's.
    b = med.get("portlark-b", {})
    for key, label in (("conn_rps", "new connections/s"), ("ka_rps", "keep-alive requests/s"),
                       ("single_gbps", "one-stream throughput")):
        r = ratio(p.get(key), b.get(key))
        if r is not None:
            goal(f"{label} ≥ 0.98 × portlark B's", f"{fmt(r, 3)} ×", ge(r, 0.98))
    for pol in POLICIES:
        big = POOL_SIZES[-1]
        r = ratio(p.get(f"pool_{pol}_{big}_rps"), p.get(f"pool_{pol}_1_rps"))
        goal(f"{pol}: new connections/s with {big:,} endpoints ≥ 0.9 × with 1", f"{fmt(r)} ×", ge(r, 0.9))
    for kind in ("add", "replace", "remove"):
        r = ratio(p.get(f"post_{kind}_n_us"), p.get(f"post_{kind}_1_us"))
        goal(f"POST {kind} with 100,000 endpoints ≤ 2 × the time with 1", f"{fmt(r)} ×", le(r, 2.0))
    start, removed = p.get("posts_rss_start_mib"), p.get("posts_rss_removed_mib")
    goal("RSS after removing 100,000 endpoints ≤ 1.25 × RSS before adding them",
         "–" if start is None or removed is None else f"{fmt(removed, 1)} MiB after, {fmt(start, 1)} MiB before",
         le(ratio(removed, start), 1.25))
    held, pairs = p.get("held_rss_kib"), p.get("held_pairs")
    goal(f"RSS per held idle pair ≤ 1.5 KiB ({fmt(pairs, 0)} pairs held)", f"{fmt(held)} KiB", le(held, 1.5))
    r = ratio(p.get("held_conn_during_rps"), p.get("held_conn_before_rps"))
    goal("new connections/s while the pairs are held ≥ 0.9 × without them", f"{fmt(r)} ×", ge(r, 0.9))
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


def first_line(argv, pattern=None):
    """The first line a tool prints (matching `pattern`), or "?"."""
    try:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    lines = (r.stdout + r.stderr).splitlines()
    if pattern:
        lines = [line for line in lines if re.search(pattern, line)]
    return lines[0].strip() if lines else "?"


def tool_versions(portlark):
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
            "backend_workers", "update_trials", "pool_peer_max", "post_pool", "post_trials", "held_pairs"]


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
    lines.append(f"Run of {started} UTC on {len(LAYOUT.cores)} cores ({cpu_model()}), Linux {platform.release()}, "
                 f"loopback only{' (private network namespace)' if netns else ''}; "
                 f"{bench.args.rounds} rounds of {bench.seconds} s per test, the subjects interleaved "
                 f"in every round; medians of the rounds. Whole run: {elapsed / 60:.1f} min. "
                 "Regenerate with `make bench` (bench/README.md).")
    lines += ["", f"Cores: {LAYOUT.describe()}. " + (
        "Each process runs on its role's cores only (taskset): the subject (every proxy's workers follow "
        "them), the load (wrk, the iperf clients, this harness) and the backends (the nginx backend, the "
        "iperf servers)." if not LAYOUT.shared else
        "Every process may run on any of them (too few to split, or BENCH_SPLIT=shared).")]
    lines += ["", "Tools: " + "; ".join(f"{k}: {v}" for k, v in versions.items()) + ".", ""]
    lines += [f"Load: iperf3 (one stream), iperf2 `-P 8` (eight streams), wrk against nginx serving 1 KiB "
              f"(`-t {bench.args.conn_threads} -c {bench.args.conn_conns} -H 'Connection: close'` for new "
              f"connections, `-t {bench.args.ka_threads} -c {bench.args.ka_conns}` for keep-alive; "
              f"{bench.args.backend_workers} nginx workers), {bench.args.idle_conns} idle pairs to an "
              "in-process holder (16 bytes each way once, then idle). HAProxy: `mode tcp`, "
              f"`nbthread {LAYOUT.count('subject')}`; nginx stream: `worker_processes {LAYOUT.count('subject')}`; "
              f"socat: `fork`; portlark: `--host`, default policy, one endpoint, one loop per core of its set. "
              f"\"CPU load beside\": the same load with {busy_loops()} busy loop(s) "
              "(`sh -c 'while :; do :; done'`, started before the subject and stopped after the load) on the "
              "subject's cores. Pools: the nginx backend on "
              f"{len(BACKEND_IPS)} loopback addresses, HAProxy `balance random`/`roundrobin`/`leastconn`, nginx "
              f"`random`/default round robin/`least_conn`, portlark `--policy=random`/`round_robin`/`least_conn`, "
              f"peers up to {bench.args.pool_peer_max:,} endpoints.", ""]

    lines += ["## Figures (medians)", ""]
    lines.append("| figure | unit | " + " | ".join(LABELS[s] for s in subjects) + " |")
    lines.append("|---|---|" + "---:|" * len(subjects))
    for key, label, unit, higher, digits in FIGURES:
        if not any(key in med.get(s, {}) for s in subjects):
            continue
        arrow = "↑" if higher else "↓"
        lines.append(f"| {label} {arrow} | {unit} | " +
                     " | ".join(with_spread(med.get(s, {}).get(key), round_values(merged, s, key), digits)
                                for s in subjects) + " |")
    lines += ["", "↑ higher is better, ↓ lower is better; – not applicable or not measured. "
              "Beside each median, how far its lowest and its highest round lie from it "
              "(−low…+high %): a difference between two subjects smaller than that is not resolved.",
              "CPU is utime+stime of all the subject's processes (socat's forks included) "
              "read from /proc before and after the load; memory is the growth of RSS (and PSS) "
              "summed over them, divided by the pairs held.", ""]

    if "portlark" in subjects:
        lines += ["## Ratios: portlark ÷ others", ""]
        cols = [("direct", "direct")] + [("peer", "best peer"), ("best", "HAProxy (best)")] + \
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
                if s == "best":
                    other = haproxy_best(med, key, higher)
                elif s == "peer":
                    other = peer_best(med, key, higher)
                else:
                    other = med.get(s, {}).get(key)
                vals[s] = ratio(pv, other)
            lines.append(f"| {label} {'↑' if higher else '↓'} | " +
                         " | ".join(fmt(vals[s]) for s, _ in cols) + " |")
            if key in CHART:
                chart_rows.append((label, higher, vals))
        lines += ["", "HAProxy (best) is the better of the two HAProxy configurations for each figure; "
                  "best peer the best of those and nginx stream.", ""]

        if "portlark-b" in subjects:
            lines += ab_table(merged)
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
        if any(k in p for k, *_ in SCALE_FIGURES):
            lines += ["## Long lists and many pairs (portlark only)", "",
                      f"Endpoints of the pools spread over {len(BACKEND_IPS)} loopback addresses of the nginx "
                      "backend; held pairs connect to as many addresses of portlark, and each sends an "
                      "unfinished request line that the backend waits on.", "",
                      "| figure | unit | portlark |", "|---|---|---:|"]
            for key, label, unit, digits in SCALE_FIGURES:
                lines.append(f"| {label} | {unit} | {fmt(p.get(key), digits)} |")
            lines.append("")
            for note in (bench.nofile_note, bench.held_note):
                if note:
                    lines += [note, ""]
        write_chart(chart_rows, cols, out_dir, bench.workdir)
        write_clients_chart(med, out_dir, bench.workdir)

    loads = load_table(merged, subjects)
    if loads:
        lines += ["## Machine load", "",
                  "The 1-minute load average of the machine (all its users) when each measurement began; "
                  "other engineers' builds run beside the benchmark, so figures of different rows met "
                  "different neighbours. \"CPU load beside\" rows add the benchmark's own busy loops on "
                  f"the subject's cores.", "",
                  "| test | min | median | max |", "|---|---:|---:|---:|"]
        lines += loads
        lines.append("")

    lines += ["## Rounds", "", "Every run's figures, in round order (– a failed run, see the log).", ""]
    lines.append("| figure | subject | rounds |")
    lines.append("|---|---|---|")
    for key, label, unit, higher, digits in FIGURES + [(k, l, u, True, d) for k, l, u, d in
                                                       UPDATE_FIGURES + SCALE_FIGURES]:
        for s in subjects:
            runs = merged.get(s, [])
            vals = [r.get(key) for r in runs]
            if all(v is None for v in vals):
                continue
            lines.append(f"| {label} | {LABELS[s]} | " + ", ".join(fmt(v, digits) for v in vals) + " |")
    lines.append("")
    errs = []
    for s in subjects:
        for k in ("conn_errors", "ka_errors", "conn_busy_errors", "ka_busy_errors", "clients_errors",
                  "pool_errors", "held_errors"):
            vals = [r.get(k) for r in merged.get(s, []) if r.get(k)]
            if vals:
                errs.append(f"{LABELS[s]} {k.rsplit('_', 1)[0]}: {sum(vals)}")
    lines.append("wrk socket errors or non-2xx answers: " + (", ".join(errs) if errs else "none") + ".")
    lines.append("")

    with open(os.path.join(out_dir, "results.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump({"started": started, "cores": len(LAYOUT.cores), "layout": LAYOUT.to_json(),
                   "versions": versions, "subjects": subjects,
                   "elapsed_s": round(elapsed, 1), "netns": netns,
                   "settings": {k: getattr(bench.args, k) for k in SETTINGS},
                   "nofile": bench.nofile, "nofile_note": bench.nofile_note, "held_note": bench.held_note,
                   "rounds": merged, "medians": med}, f, indent=1, sort_keys=True)


def round_values(merged, subject, key):
    return [r[key] for r in merged.get(subject, []) if r and r.get(key) is not None]


def with_spread(median, values, digits):
    """The median, and how far the lowest and highest round lie from it."""
    if median is None or len(values) < 2 or median == 0:
        return fmt(median, digits)
    lo = 100 * (min(values) - median) / median
    hi = 100 * (max(values) - median) / median
    return f"{fmt(median, digits)} ({lo:+.1f}…{hi:+.1f} %)".replace("-", "−")


def ab_table(merged):
    """portlark ÷ portlark B round by round: the two ran one after the other
    in every round, so each round's ratio met the same neighbours, and the
    spread of those ratios says what the A/B resolves."""
    lines = ["## A/B: portlark ÷ portlark B, round by round", "",
             "Each round's ratio of the two builds' figures (they run back to back within a round); "
             "the median of those ratios and their lowest and highest.", "",
             "| figure | median ratio | lowest | highest | rounds |", "|---|---:|---:|---:|---|"]
    a, b = merged.get("portlark", []), merged.get("portlark-b", [])
    for key, label, unit, higher, digits in FIGURES:
        rs = [ratio(x.get(key), y.get(key)) for x, y in zip(a, b) if x and y]
        rs = [r for r in rs if r is not None]
        if not rs:
            continue
        lines.append(f"| {label} {'↑' if higher else '↓'} | {statistics.median(rs):.3f} | {min(rs):.3f} | "
                     f"{max(rs):.3f} | " + ", ".join(f"{r:.3f}" for r in rs) + " |")
    return lines + [""]


def load_table(merged, subjects):
    rows = []
    for test in TESTS:
        vals = [r.get(f"load1_{test}") for s in subjects for r in merged.get(s, [])]
        vals = [v for v in vals if v is not None]
        if vals:
            rows.append(f"| {test} | {min(vals):.1f} | {statistics.median(vals):.1f} | {max(vals):.1f} |")
    return rows


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def write_clients_chart(med, out_dir, workdir):
    """New connections/s and their p99 against the number of clients."""
    subjects = [s for s in CLIENT_SUBJECTS if any(f"clients_{n}_rps" in med.get(s, {}) for n in CLIENT_COUNTS)]
    if not subjects or not shutil.which("gnuplot"):
        return
    data = os.path.join(workdir, "clients.dat")
    with open(data, "w") as f:
        for s in subjects:
            f.write(f'"{LABELS[s]}"\n')
            for n in CLIENT_COUNTS:
                m = med[s]
                f.write(f"{n} {m.get(f'clients_{n}_rps', '?')} {m.get(f'clients_{n}_p99_ms', '?')}\n")
            f.write("\n\n")
    plots = lambda col: ", ".join(  # noqa: E731
        f"'{data}' index {i} using 1:{col} with linespoints lw 2 pt 7 title '{LABELS[s]}'"
        for i, s in enumerate(subjects))
    script = f"""set terminal pngcairo size 1400,560 font "sans,10"
set output '{os.path.join(out_dir, "clients.png")}'
set datafile missing "?"
set multiplot layout 1,2 title "New connections (wrk, Connection: close) against concurrent clients, medians of interleaved rounds"
set logscale x 2
set xtics ({", ".join(f'"{n}" {n}' for n in CLIENT_COUNTS)})
set xlabel "concurrent clients"
set grid
set key top left
set ylabel "new connections/s (higher is better)"
set yrange [0:*]
plot {plots(2)}
set ylabel "p99 latency, ms (lower is better)"
set logscale y 2
set yrange [*:*]
plot {plots(3)}
unset multiplot
"""
    gp = os.path.join(workdir, "clients.gp")
    with open(gp, "w") as f:
        f.write(script)
    r = subprocess.run(["gnuplot", gp], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        log("gnuplot failed:", r.stderr.strip())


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

def render(args):
    with open(args.render) as f:
        saved = json.load(f)
    for k, v in saved["settings"].items():
        setattr(args, k, v)
    args.seconds = saved["settings"]["seconds"]
    global LAYOUT
    if "layout" in saved:
        LAYOUT = cores.Layout.from_json(saved["layout"])
    else:  # a run from before the cores were split
        every = list(range(saved["cores"]))
        LAYOUT = cores.Layout(every, every, every, every)
    workdir = tempfile.mkdtemp(prefix="portlark-bench-")
    try:
        bench = Bench(args, workdir)
        bench.nofile_note = saved.get("nofile_note", "")
        bench.held_note = saved.get("held_note", "")
        write_results(bench, saved["rounds"], saved["subjects"], args.out, saved["started"],
                      saved["elapsed_s"], saved["netns"])
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tests", default=os.environ.get("BENCH_TESTS", ",".join(TESTS)))
    ap.add_argument("--subjects", default=os.environ.get("BENCH_SUBJECTS",
                                                         ",".join(s for s in SUBJECTS if s != "portlark-b")))
    ap.add_argument("--rounds", type=int, default=env_int("BENCH_ROUNDS", 5))
    ap.add_argument("--seconds", type=int, default=env_int("BENCH_SECONDS", 5))
    ap.add_argument("--idle-conns", type=int, default=env_int("BENCH_IDLE_CONNS", 5000))
    ap.add_argument("--conn-threads", type=int, default=env_int("BENCH_CONN_THREADS", 8))
    ap.add_argument("--conn-conns", type=int, default=env_int("BENCH_CONN_CONNS", 128))
    ap.add_argument("--ka-threads", type=int, default=env_int("BENCH_KA_THREADS", 4))
    ap.add_argument("--ka-conns", type=int, default=env_int("BENCH_KA_CONNS", 64))
    ap.add_argument("--backend-workers", type=int, default=env_int("BENCH_BACKEND_WORKERS", 0),
                    help="workers of the nginx backend (default: its cores, or 4 when the cores are shared)")
    ap.add_argument("--split", default=os.environ.get("BENCH_SPLIT", ""),
                    help="cores of the subject, the load and the backends, S:L:B, or 'shared' (cores.py)")
    ap.add_argument("--update-trials", type=int, default=env_int("BENCH_UPDATE_TRIALS", 200))
    ap.add_argument("--pool-peer-max", type=int, default=env_int("BENCH_POOL_PEER_MAX", 1000),
                    help="largest pool given to the peers")
    ap.add_argument("--post-pool", type=int, default=env_int("BENCH_POST_POOL", 100000))
    ap.add_argument("--post-trials", type=int, default=env_int("BENCH_POST_TRIALS", 300))
    ap.add_argument("--held-pairs", type=int, default=env_int("BENCH_HELD_PAIRS", 100000))
    ap.add_argument("--out", default=os.environ.get("BENCH_OUT", HERE))
    ap.add_argument("--profile", action="store_true",
                    help="profile portlark and nginx stream under the one-stream, new-connection and keep-alive "
                         "loads into profile.md (cpu_profile.py)")
    ap.add_argument("--render", metavar="JSON",
                    help="write results.md and results.png again from a results.json, without measuring")
    args = ap.parse_args()
    if args.render:
        render(args)
        return
    global LAYOUT
    try:
        LAYOUT = cores.Layout.from_affinity(args.split)
    except ValueError as e:
        sys.exit(str(e))
    if not args.backend_workers:
        args.backend_workers = 4 if LAYOUT.shared else LAYOUT.count("backend")
    # The harness is a load generator too (the idle and held tests' clients).
    if not LAYOUT.shared:
        os.sched_setaffinity(0, LAYOUT.of("load"))
    tests = [t for t in args.tests.split(",") if t]
    subjects = [s for s in SUBJECTS if s in args.subjects.split(",")]
    for t in tests:
        if t not in TESTS:
            sys.exit(f"unknown test {t}; known: {', '.join(TESTS)}")

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # Held pairs take two descriptors each in portlark, which inherits this.
    want = 2 * args.held_pairs + 2 * args.conn_conns + 2000
    nofile_note = ""
    if "held" in tests and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
        except (ValueError, OSError) as e:
            nofile_note = (f"The machine refused to raise the open-file limit from {hard:,} to {want:,} ({e}; "
                           f"no CAP_SYS_RESOURCE here), so the pairs held are as many as {hard:,} descriptors "
                           f"allow, not the {args.held_pairs:,} asked for.")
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
    bench.nofile_note = nofile_note
    if "portlark" in subjects and not os.access(bench.portlark, os.X_OK):
        sys.exit(f"no portlark program at {bench.portlark} (make build, or set PORTLARK_BIN)")
    if "portlark-b" in subjects and not os.access(bench.portlark_b, os.X_OK):
        sys.exit("no second portlark program: set PORTLARK_BIN_B for the subject portlark-b")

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
            chosen = subjects if os.environ.get("BENCH_SUBJECTS") else PROFILE_SUBJECTS
            cpu_profile.profile(bench, args.out, chosen, LAYOUT, log)
            log(f"wrote {os.path.join(args.out, 'profile.md')}")
            return
        log(f"{LAYOUT.describe()}; {args.rounds} rounds x {args.seconds} s, subjects: {', '.join(subjects)}; "
            f"work files in {workdir}")
        for test in tests:
            fn = getattr(bench, TESTS[test])
            rounds[test] = {s: [] for s in subjects}
            for r in range(args.rounds):
                for s in subjects:
                    t0 = time.monotonic()
                    load_before = load1()
                    try:
                        m = fn(s)
                    except Exception as e:
                        failures += 1
                        log(f"{test} round {r + 1} {s}: FAILED: {e}")
                        m = None
                    if m is not None:
                        m[f"load1_{test}"] = load_before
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
