"""Where each subject's CPU goes under the one-stream, new-connection and
keep-alive loads, per unit of work (a GB, a connection, a request), portlark
beside nginx stream (bench/README.md, `bench/run.sh --profile`): the user and
kernel split, how many system calls of each kind one unit costs and how long
is spent inside each, and the busiest functions. Three runs per load and
subject: one bare (the CPU figures), one counting system calls (`perf stat`
on the syscalls tracepoints, which costs little and whose counts do not
depend on a noisy machine as times do) and one sampling (`perf record -g`,
cpu-clock where the machine has no hardware counters). Each profiler is
attached to every process of the subject for the whole load."""

import json
import os
import re
import subprocess
import time

from procstat import proc_tree, user_system, wait_listening

LOADS = {
    "single": ("one bulk stream (iperf3)", "GB"),
    "conn": ("new connections (wrk, Connection: close)", "connection"),
    "keepalive": ("keep-alive requests (wrk)", "request"),
}
KINDS = ("bare", "count", "record")
# Busiest functions listed per subject.
TOP_FUNCTIONS = 15


def run_load(bench, load, subject, kind, out):
    """One load through a fresh `subject`, with the profiler of `kind`
    attached to its processes (its output in `out`); (units of work done,
    user s, system s) of the subject over the load."""
    procs, t = bench.procs, bench.seconds
    server = None
    if load == "single":
        backend = bench.ports.take()
        server = procs.start("iperf3-server", ["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", str(backend)],
                             role="backend")
        wait_listening(backend, server, "iperf3 -s")
    else:
        backend = bench.http_port
    port, proxy = bench.start_subject(subject, backend)
    try:
        if subject == "nginx":
            time.sleep(0.3)  # its workers are up
        pids = ",".join(str(p) for p in proc_tree(proxy.pid))
        tool = None
        window = str(t + 2)
        if kind == "count":
            tool = procs.start("perf-stat", ["perf", "stat", "-x", ",", "-o", out, "-e", "syscalls:sys_enter_*",
                                             "-p", pids, "--", "sleep", window], role="load")
        elif kind == "record":
            tool = procs.start("perf-record", ["perf", "record", "-q", "-F", "999", "-g", "-o", out, "-p", pids,
                                               "--", "sleep", window], role="load")
        time.sleep(0.5)  # the profiler is attached
        u0, s0 = user_system(proxy)
        if load == "single":
            text = procs.run("iperf3-client", ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(t), "-J"],
                             timeout=t + 30)
            units = json.loads(text)["end"]["sum_received"]["bytes"] / 1e9
        else:
            close = load == "conn"
            threads = bench.args.conn_threads if close else bench.args.ka_threads
            conns = bench.args.conn_conns if close else bench.args.ka_conns
            extra = ("-H", "Connection: close") if close else ()
            units = bench.wrk(f"http://127.0.0.1:{port}/1k", threads, conns, extra)["requests"]
        u1, s1 = user_system(proxy)
        if tool is not None:
            tool.wait(t + 30)
            procs.live.pop(tool.pid, None)
    finally:
        procs.stop(proxy)
        procs.stop(server)
    return units, u1 - u0, s1 - s0


def syscall_counts(path):
    """{call: count} from `perf stat -x,` over the syscalls tracepoints."""
    counts = {}
    with open(path, errors="replace") as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) < 3 or not parts[0].isdigit():
                continue
            m = re.match(r"syscalls:sys_enter_(\w+)", parts[2])
            if m and int(parts[0]) > 0:
                counts[m.group(1)] = int(parts[0])
    return counts


def report(data, children):
    return subprocess.run(["perf", "report", "-i", data, "--stdio", "-g", "none",
                           "--children" if children else "--no-children",
                           "--sort", "symbol" if children else "dso,symbol"],
                          capture_output=True, text=True, timeout=300).stdout


# Kernel functions that stand for a system call where the call's own entry
# point is inlined into the dispatcher: their prefixes come off.
CALL_PREFIXES = ("__x64_sys_", "__ia32_sys_", "__se_sys_", "__do_sys_", "__sys_", "ksys_", "do_sys_", "do_")


def call_of(frames):
    """What one sample's kernel call chain (innermost first) was doing: the
    system call it is inside of, "close (released on return)" for the
    release of a closed socket, which the system defers to the call's
    return, or what else the time outside a call went to."""
    names = [f for f in frames if f]
    if "do_syscall_64" not in names:
        if any("page_fault" in f for f in names):
            return "(page faults)"
        if any("interrupt" in f or f.startswith("asm_") for f in names):
            return "(interrupts while in user code)"
        return "(user code)"
    i = names.index("do_syscall_64")
    inner = names[:i]
    while inner and inner[-1] in ("x64_sys_call", "__x64_sys_call"):
        inner.pop()
    if not inner:
        return "(system call entry and exit)"
    top = inner[-1]
    if "exit_to_user_mode" in top or top == "task_work_run":
        return "close (released on return)" if "__fput" in inner else "(system call entry and exit)"
    for prefix in CALL_PREFIXES:
        if top.startswith(prefix):
            return top[len(prefix):]
    return top


def syscall_shares(data):
    """{call: share of the samples spent inside it}, callees included (the
    softirq work the call set off among them), from the call chains of a
    `perf record -g` file."""
    text = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym"], capture_output=True, text=True,
                          timeout=300).stdout
    counts, total = {}, 0
    for sample in text.split("\n\n"):
        frames = [line.split(None, 1)[1].strip() if len(line.split(None, 1)) > 1 else ""
                  for line in sample.splitlines() if line.strip()]
        if not frames:
            continue
        total += 1
        what = call_of(frames)
        counts[what] = counts.get(what, 0) + 1
    return {k: v / total for k, v in counts.items()} if total else {}


def function_shares(data):
    """[(share, "dso symbol")] by self time, busiest first."""
    out = []
    for line in report(data, False).splitlines():
        line = re.sub(r"(\s+-)+\s*$", "", line)  # the empty IPC columns
        m = re.match(r"\s*([0-9.]+)%\s+(\S+)\s+\[[k.]\]\s+(.+?)\s*$", line)
        if m:
            dso = "kernel" if m.group(2).startswith("[kernel") else os.path.basename(m.group(2))
            out.append((float(m.group(1)) / 100, f"{m.group(3)} ({dso})"))
    return out


def profile(bench, out_dir, subjects, layout, log):
    t = bench.seconds
    text = [f"# Where the CPU goes, per unit of work ({time.strftime('%Y-%m-%d %H:%M', time.gmtime())} UTC)", "",
            f"{len(layout.cores)} cores: {layout.describe()}. Loads of {t} s; every figure is per unit of work: "
            "CPU from /proc (utime, stime) of all the subject's processes over the load, system calls counted "
            "with `perf stat -e 'syscalls:sys_enter_*'`, time inside each call and busiest functions from "
            "`perf record -g` (cpu-clock samples at 999 Hz; a call's time includes the softirq work it set off, "
            "which on loopback is the receiving side's processing of what it sent). Each of the three is a run "
            "of its own, so the three CPU figures of a column differ by the run's own swing (several % "
            "on a shared machine): the ratios against the other subjects are those of the benchmark's "
            "interleaved rounds (results.md); what this file adds is where the time goes. Regenerate with "
            "`bench/run.sh --profile` (bench/README.md).", "",
            "Programs: " + "; ".join(f"{s}: `{bench.version_of(s)}`" for s in subjects) + ".", ""]
    for load, (what, unit) in LOADS.items():
        per = {}
        for subject in subjects:
            fig = {}
            for kind in KINDS:
                out = os.path.join(bench.workdir, f"profile-{load}-{subject}-{kind}.out")
                units, user, system = run_load(bench, load, subject, kind, out)
                log(f"profile {load} {subject} {kind}: {units:.4g} {unit}s, user {user:.2f} s, system {system:.2f} s")
                if kind == "bare":
                    fig.update(units=units, user=user / units * 1e6, system=system / units * 1e6)
                elif kind == "count":
                    fig["calls"] = {k: v / units for k, v in syscall_counts(out).items()}
                else:
                    cpu = (user + system) / units * 1e6  # this run's own, profiler's cost in it
                    fig["in_call"] = {k: v * cpu for k, v in syscall_shares(out).items()}
                    fig["functions"] = [(share * cpu, name) for share, name in function_shares(out)]
                    fig["record_cpu"] = cpu
            per[subject] = fig
        text += section(load, what, unit, t, subjects, per)
    with open(os.path.join(out_dir, "profile.md"), "w") as f:
        f.write("\n".join(text) + "\n")


def section(load, what, unit, seconds, subjects, per):
    label = {"portlark": "portlark", "portlark-b": "portlark B", "nginx": "nginx stream",
             "haproxy": "HAProxy", "haproxy-splice": "HAProxy splice-auto", "socat": "socat"}
    names = [label.get(s, s) for s in subjects]
    rate = "GB/s" if unit == "GB" else f"{unit}s/s"
    lines = [f"## {what}", "", "| per " + unit + " | " + " | ".join(names) + " |",
             "|---|" + "---:|" * len(subjects)]

    def row(name, values):
        lines.append(f"| {name} | " + " | ".join(values) + " |")

    row(rate + " (bare run)", [f"{per[s]['units'] / seconds:,.{2 if unit == 'GB' else 0}f}" for s in subjects])
    row("CPU, µs", [f"{per[s]['user'] + per[s]['system']:,.2f}" for s in subjects])
    row("user, µs", [f"{per[s]['user']:,.2f}" for s in subjects])
    row("kernel, µs", [f"{per[s]['system']:,.2f}" for s in subjects])
    row("system calls", [f"{sum(per[s]['calls'].values()):,.2f}" for s in subjects])
    row("CPU, µs, while sampled", [f"{per[s]['record_cpu']:,.2f}" for s in subjects])
    lines += ["", f"System calls per {unit}: how many, and µs inside them (the sampled run's CPU times the share "
              "of its samples inside the call, by its call chain); then the rest of the samples.", "",
              "| call | " + " | ".join(f"{n} calls | {n} µs" for n in names) + " |",
              "|---|" + "---:|---:|" * len(subjects)]
    known = {c for s in subjects for c in per[s]["calls"]} | {c for s in subjects for c in per[s]["in_call"]}
    calls = sorted((c for c in known if not c.startswith("(")),
                   key=lambda c: -max(per[s]["in_call"].get(c, 0.0) for s in subjects))
    calls += sorted(c for c in known if c.startswith("("))
    for c in calls:
        cells = []
        for s in subjects:
            n, us = per[s]["calls"].get(c), per[s]["in_call"].get(c)
            cells += ["–" if n is None else f"{n:,.3f}", "–" if us is None else f"{us:,.2f}"]
        if all(x == "–" or x in ("0.000", "0.00") for x in cells):
            continue
        row(c, cells)
    lines += ["", f"Busiest functions, µs per {unit} of self time. Without hardware counters perf samples on a "
              "timer whose interrupt waits while interrupts are off, so the time of code run with them off "
              "(softirq work, much of the network stack) shows at the point they come back on "
              "(`_raw_spin_unlock_irqrestore`, `_raw_spin_unlock_irq`).", "",
              "| " + " | ".join(f"{n} | µs" for n in names) + " |", "|" + "---|---:|" * len(subjects)]
    for i in range(TOP_FUNCTIONS):
        cells = []
        for s in subjects:
            fs = per[s]["functions"]
            cells += [f"`{fs[i][1]}`", f"{fs[i][0]:.2f}"] if i < len(fs) else ["", ""]
        lines.append("| " + " | ".join(cells) + " |")
    return lines + [""]
