"""CPU and memory of a process and everything it started, and listening
sockets, from /proc."""

import os
import time

TICK = os.sysconf("SC_CLK_TCK")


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
    return sum(user_system(proc))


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


def user_system(proc):
    """(user, system) CPU seconds of `proc`'s processes, their reaped
    children's included."""
    user = system = 0
    for pid in proc_tree(proc.pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = [int(x) for x in s[s.rindex(")") + 2:].split()[11:15]]
        user += fields[0] + fields[2]
        system += fields[1] + fields[3]
    return user / TICK, system / TICK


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
