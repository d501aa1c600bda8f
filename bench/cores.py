"""How the benchmark shares the cores it may use (its CPU affinity) among
what it runs: disjoint sets for the subject under test, the load generators
(wrk, the iperf clients, the harness itself) and the backends (the nginx
backend, the iperf servers). A round's figure then no longer depends on
where the scheduler happened to put the proxy's threads beside wrk's and
the backend's, which swung keep-alive requests/s by more than half between
rounds of one program."""

import os

ROLES = ("subject", "load", "backend")


class Layout:
    """The cores of each role; `shared` when the run has too few cores to
    split, and every role then has all of them."""

    def __init__(self, cores, subject, load, backend):
        self.cores = sorted(cores)
        self.sets = {"subject": sorted(subject), "load": sorted(load), "backend": sorted(backend)}
        self.shared = self.sets["subject"] == self.cores and self.sets["load"] == self.cores

    @classmethod
    def split(cls, cores, counts_text=None):
        """`counts_text` "S:L:B" gives the count of each role (subject, load,
        backend), taken from `cores` in that order. By default the subject
        gets a quarter, the load half and the backends the rest (each at
        least one): wrk spends about as much CPU per connection as a proxy
        and the nginx backend half that, so the subject is what limits the
        rates, and a slower build shows in them. Fewer than three cores are
        not split.
        "shared" gives every role every core, as before the split."""
        cores = sorted(cores)
        n = len(cores)
        if counts_text == "shared" or (not counts_text and n < 3):
            return cls(cores, cores, cores, cores)
        if counts_text:
            try:
                counts = [int(x) for x in counts_text.split(":")]
            except ValueError:
                counts = []
            if len(counts) != 3 or min(counts) < 1 or sum(counts) > n:
                raise ValueError(f"core split {counts_text!r}: want S:L:B, each at least 1, "
                                 f"together at most the {n} cores this run may use")
        else:
            subject = max(1, n // 4)
            load = max(1, n // 2)
            counts = [subject, load, n - subject - load]
        s, l, b = counts
        return cls(cores, cores[:s], cores[s:s + l], cores[s + l:s + l + b])

    @classmethod
    def from_affinity(cls, counts_text=None):
        return cls.split(os.sched_getaffinity(0), counts_text or None)

    def of(self, role):
        return self.sets[role]

    def count(self, role):
        return len(self.sets[role])

    def prefix(self, role, count=None):
        """The argv prefix that starts a program on `role`'s cores (the first
        `count` of them, for a program of that many threads); none when the
        cores are shared."""
        if self.shared:
            return []
        return ["taskset", "-c", ",".join(str(c) for c in self.sets[role][:count])]

    def describe(self):
        if self.shared:
            return f"cores {ranges(self.cores)} shared by everything (no split)"
        return "; ".join(f"{role} {ranges(self.sets[role])}" for role in ROLES)

    def to_json(self):
        return {"cores": self.cores, **self.sets}

    @classmethod
    def from_json(cls, saved):
        return cls(saved["cores"], saved["subject"], saved["load"], saved["backend"])


def ranges(cores):
    """[11, 12, 13, 15] -> "11-13,15"."""
    out, run = [], []
    for c in sorted(cores):
        if run and c == run[-1] + 1:
            run.append(c)
            continue
        if run:
            out.append(f"{run[0]}-{run[-1]}" if len(run) > 1 else str(run[0]))
        run = [c]
    if run:
        out.append(f"{run[0]}-{run[-1]}" if len(run) > 1 else str(run[0]))
    return ",".join(out)
