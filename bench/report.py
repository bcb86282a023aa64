#!/usr/bin/env python3
"""Turns one run of the benchmark binary into the benchmark report.

Reads Google Benchmark's JSON output (every repetition, or the single run in
quick mode), computes every figure as a ratio against the baseline
measured in the same run, checks it against its goal, and writes a markdown
report and a PNG plot (through gnuplot).
"""

import argparse
import json
import math
import os
import random
import subprocess
import sys
import zlib


# Bootstrap replicates of every median: enough that the 2.5% and 97.5%
# points of a ratio move by less than the figures' rounding between two
# reports of the same run.
BOOTSTRAP_REPLICATES = 4000


def load_runs(path):
    """Map of run name -> Iv of the real time per iteration in ns over the
    repetitions, the counters of each run (peak and file bytes, system calls
    and instructions per operation) as Iv too, the errors, and the context."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    singles, medians, counters, errors = {}, {}, {}, {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
            continue
        t = b["real_time"] * scale[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = t
        else:
            singles.setdefault(name, []).append(t)
            for key in ("peak_bytes", "file_bytes", "syscalls", "instructions"):
                if key in b:
                    counters.setdefault(name, {}).setdefault(key, []).append(b[key])
    runs = {}
    for name, times in singles.items():
        runs[name] = Iv.of_samples(name, times)
    for name, t in medians.items():
        runs.setdefault(name, Iv.of_samples(name, [t]))
    for name, values in counters.items():
        for key, vals in values.items():
            counters[name][key] = Iv.of_samples(name + "#" + key, vals)
    return runs, counters, errors, data.get("context", {})


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


class Iv:
    """A figure with its 95% confidence interval [lo, hi].

    A measured figure is the median of its repetitions; its interval comes
    from a bootstrap: the repetitions are drawn again with replacement
    BOOTSTRAP_REPLICATES times and the median taken of each draw. A figure
    computed from others (a ratio, a sum) is computed replicate by
    replicate, each run's repetitions drawn independently of every other
    run's (repetitions are interleaved in random order, so no repetition of
    one run belongs with one of another), and its interval is the 2.5% and
    97.5% points of the computed replicates. A figure with one repetition
    has no interval (lo = hi = med)."""

    def __init__(self, med, replicates, n=1):
        self.med, self.replicates, self.n = med, replicates, n
        if replicates is None or n <= 1:
            self.lo = self.hi = med
        else:
            r = sorted(replicates)
            self.lo = r[int(0.025 * (len(r) - 1))]
            self.hi = r[int(math.ceil(0.975 * (len(r) - 1)))]

    @staticmethod
    def of_samples(name, samples):
        if len(samples) <= 1:
            iv = Iv(samples[0], None, len(samples))
            iv.smin = iv.smax = samples[0]
            return iv
        # A fixed seed per run, so that a report made again from the same
        # results is the same report.
        rng = random.Random(zlib.crc32(name.encode("utf-8")))
        n = len(samples)
        replicates = [median([samples[rng.randrange(n)] for _ in range(n)]) for _ in range(BOOTSTRAP_REPLICATES)]
        iv = Iv(median(samples), replicates, n)
        iv.smin, iv.smax = min(samples), max(samples)
        return iv

    def _combine(self, other, op):
        if self.replicates is None and other.replicates is None:
            return Iv(op(self.med, other.med), None, min(self.n, other.n))
        a = self.replicates or [self.med] * BOOTSTRAP_REPLICATES
        b = other.replicates or [other.med] * BOOTSTRAP_REPLICATES
        return Iv(op(self.med, other.med), [op(x, y) for x, y in zip(a, b)], max(self.n, other.n))

    def __truediv__(self, other):
        if other is None or other.med <= 0:
            return None
        # A drawn denominator at or below zero (a difference of two noisy
        # times) leaves the ratio unbounded there: the interval reaches
        # infinity and decides nothing.
        return self._combine(other, lambda x, y: x / y if y > 0 else math.inf)

    def __add__(self, other):
        if other is None:
            return None
        return self._combine(other, lambda x, y: x + y)


def fmt_time(iv):
    if iv is None:
        return "—"
    ns = iv.med if isinstance(iv, Iv) else iv
    for unit, div in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= div:
            return f"{ns / div:.3g} {unit}"
    return f"{ns:.3g} ns"


def fmt_count(x):
    if x is None:
        return "—"
    if x >= 100:
        return f"{x:,.0f}"
    return f"{x:.1f}"


def load_callgrind(directory):
    """Instructions per operation from the dumps OpCounts writes under
    callgrind: {label: instructions / iterations}, from the dump of each
    label with the most iterations (Google Benchmark runs a loop several
    times while it settles on an iteration count)."""
    out, best = {}, {}
    if not directory or not os.path.isdir(directory):
        return out
    for entry in sorted(os.listdir(directory)):
        label, iterations, total = None, 0, None
        with open(os.path.join(directory, entry), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("desc: Trigger: Client Request: op-counts "):
                    parts = line.split("op-counts ", 1)[1].split()
                    if len(parts) == 2 and parts[1].isdigit():
                        label, iterations = parts[0], int(parts[1])
                elif line.startswith("summary:"):
                    total = int(line.split()[1])
        if label and iterations > 0 and total is not None and iterations > best.get(label, 0):
            best[label] = iterations
            out[label] = total / iterations
    return out


def fmt_bytes(iv):
    if iv is None:
        return "—"
    return f"{iv.med / 1e6:.3g} MB"


def fmt_number(r):
    if math.isinf(r):
        return "∞"
    if r >= 100:
        return f"{r:.0f}"
    if r >= 10:
        return f"{r:.1f}"
    return f"{r:.2f}"


def fmt_ratio(r):
    if r is None:
        return "—"
    if r.n > 1 and (r.lo != r.med or r.hi != r.med):
        return f"{fmt_number(r.med)}× ({fmt_number(r.lo)}–{fmt_number(r.hi)})"
    return f"{fmt_number(r.med)}×"


class Report:
    def __init__(self, runs, counters, errors):
        self.m = runs
        self.counters = counters
        self.errors = errors
        self.rows = []
        self.counts = []  # (operation, component run, baseline run, baseline's description)
        self.instructions = {}

    def t(self, name):
        return self.m.get(name)

    def find(self, prefix):
        """The runs whose name starts with prefix, as {suffix: Iv}."""
        out = {}
        for name, t in self.m.items():
            if name.startswith(prefix):
                out[name[len(prefix):]] = t
        return out

    def add(self, figure, measured, baseline, ratio, goal, check, how, note="", counted=None):
        """check(Iv) -> (verdict, margin text), or None when only reported.
        counted: (component run, baseline run) whose counts per operation
        may decide a goal the wall clock leaves undecided (see by_counts)."""
        if ratio is None:
            verdict = "not measured"
        elif check is None:
            verdict = "reported"
        else:
            verdict, margin = check(ratio)
            decided = self.by_counts(check, *counted) if counted and verdict == "not decided" else None
            if decided:
                verdict, margin = decided
            verdict = f"**{verdict}**" + (f" ({margin})" if margin else "")
        self.rows.append((figure, measured, baseline, fmt_ratio(ratio), goal, verdict, how, note))

    def by_counts(self, check, comp, base):
        """The verdict of the counts per operation where the wall clock's
        interval crosses the goal: a call's time is made of its instructions
        and its system calls, so when the ratio of each count meets the goal,
        so does the ratio of their sum (and likewise when each misses it).
        None when a count is missing or the two counts fall on either side."""
        ci, bi = self.instructions.get(comp), self.instructions.get(base)
        cs = self.counters.get(comp, {}).get("syscalls")
        bs = self.counters.get(base, {}).get("syscalls")
        if not (ci and bi and cs and bs and bs.med > 0) or not hasattr(check, "meets"):
            return None
        ri, rs = ci / bi, cs.med / bs.med
        counts = f"the interval crosses the goal; instructions {ri:.2f}×, system calls {rs:.2f}×"
        if check.meets(ri) and check.meets(rs):
            return "met by the counts", counts
        if not check.meets(ri) and not check.meets(rs):
            return "missed by the counts", counts
        return None


# A goal is met only when the whole confidence interval of the figure meets
# it, missed when the whole interval misses it, and not decided when the
# interval crosses it.
def at_least(goal):
    def check(r):
        if r.lo >= goal:
            return "met", f"{r.lo / goal:.2g}× the goal at the least"
        if r.hi < goal:
            return "missed", f"{(goal - r.med) / goal:.0%} short"
        return "not decided", "the interval crosses the goal"
    check.meets = lambda x: x >= goal
    return check


def at_most(goal):
    def check(r):
        if r.hi <= goal:
            return "met", f"{(goal - r.hi) / goal:.0%} under at the most"
        if r.lo > goal:
            over = (r.med - goal) / goal
            return "missed", f"{over:.1%} over" if over < 0.1 else f"{over:.0%} over"
        return "not decided", "the interval crosses the goal"
    check.meets = lambda x: x <= goal
    return check


def between(lo, hi):
    def check(r):
        if lo <= r.lo and r.hi <= hi:
            return "met", ""
        if r.hi < lo or r.lo > hi:
            return "missed", f"{r.med - hi:+.2f} past {hi}" if r.med > hi else f"{r.med - lo:+.2f} below {lo}"
        return "not decided", "the interval crosses the goal"
    return check


def ratio(a, b):
    if a is None or b is None:
        return None
    return a / b


def build(rep):
    R = rep
    # Mixed load.
    mixed = {k.split("/")[0]: v for k, v in R.find("Mixed/").items()}
    comp = mixed.get("component")
    R.add("mixed load, 8 threads, 90% CheckUser (legacy rows) / 10% AddUser", fmt_time(comp) + "/op",
          "first design (a new connection and a passphrase's key derivation per operation) whose AddUser "
          "also hashes: " + fmt_time(mixed.get("first_design_hashing")) + "/op",
          ratio(mixed.get("first_design_hashing"), comp), "≥ 10×", at_least(10),
          "speed-up with the same hashing on both sides: baseline time per operation / component time")
    R.add("the same mixed load", fmt_time(comp) + "/op",
          "raw SQLCipher, kept connections: " + fmt_time(mixed.get("raw_sqlcipher")) + "/op",
          ratio(mixed.get("raw_sqlcipher"), comp), "≥ 0.8×", at_least(0.8),
          "relative throughput: raw time per operation / component time per operation")
    R.add("the same mixed load (supplement)", fmt_time(comp) + "/op",
          "first design as it was (new passwords in clear, a key derivation per operation): " +
          fmt_time(mixed.get("first_design")) + "/op",
          ratio(mixed.get("first_design"), comp), "—", None,
          "speed-up; bounded by the hash the component stores and the first design does not")

    for op in ("AddUser", "UpdateUser"):
        c, raw, raw_h = R.t(f"{op}/component"), R.t(f"{op}/raw"), R.t(f"{op}/raw_with_hash")
        def paired(name):
            return R.t(f"{name}/iterations:60/manual_time") or R.t(f"{name}/iterations:2/manual_time")
        stmt, raw_stmt = paired(f"{op}/component_minus_hash"), paired(f"{op}/raw_with_hash_minus_hash")
        R.add(f"`{op}`, hashing excluded", fmt_time(stmt) + " (call − hash)",
              "raw prepared statement after the same hash: " + fmt_time(raw_stmt) + " (call − hash)",
              ratio(stmt, raw_stmt), "≤ 1.5×", at_most(1.5),
              "both sides: each call less a bare hash timed next to it",
              f"raw statement alone (no hash before it): {fmt_time(raw)}, so component / bare statement = "
              f"{fmt_ratio(ratio(stmt, raw))}; whole calls with the same hash on both sides: {fmt_time(c)} vs "
              f"{fmt_time(raw_h)} = {fmt_ratio(ratio(c, raw_h))}")
    R.add("`DelUser`", fmt_time(R.t("DelUser/component")),
          "raw prepared statement: " + fmt_time(R.t("DelUser/raw")),
          ratio(R.t("DelUser/component"), R.t("DelUser/raw")), "≤ 1.5×", at_most(1.5), "component / raw")
    R.add("`GetUsers` of one row", fmt_time(R.t("GetUsers/component/1")),
          "raw prepared statement: " + fmt_time(R.t("GetUsers/raw_step/1")),
          ratio(R.t("GetUsers/component/1"), R.t("GetUsers/raw_step/1")), "≤ 1.5×", at_most(1.5),
          "component / raw", counted=("GetUsers/component/1", "GetUsers/raw_step/1"))

    # Login on legacy rows by size, against the component's exact statement.
    comp_sizes = {int(k): v for k, v in R.find("CheckUserLegacy/component/").items()}
    raw_sizes = {int(k): v for k, v in R.find("CheckUserLegacy/raw_exact/").items()}
    exact = "raw: the same statement, name bound and six columns read as UTF-16"
    if comp_sizes:
        small, large = min(comp_sizes), max(comp_sizes)
        R.add(f"`CheckUser` legacy rows, {small:,} accounts", fmt_time(comp_sizes[small]),
              f"{exact}: " + fmt_time(raw_sizes.get(small)), ratio(comp_sizes[small], raw_sizes.get(small)),
              "≤ 1.3×", at_most(1.3), "component / raw",
              counted=(f"CheckUserLegacy/component/{small}", f"CheckUserLegacy/raw_exact/{small}"))
        growth = ratio(comp_sizes[large], comp_sizes[small])
        raw_growth = ratio(raw_sizes.get(large), raw_sizes.get(small))
        R.add(f"`CheckUser` legacy rows, growth {large:,} / {small:,} accounts",
              f"{fmt_ratio(growth)} ({fmt_time(comp_sizes[small])} → {fmt_time(comp_sizes[large])})",
              f"the raw statement's own growth: {fmt_ratio(raw_growth)}", ratio(growth, raw_growth),
              "≤ 1.1×", at_most(1.1), "component growth / raw growth")
        for n in sorted(comp_sizes):
            if n in (small, 10000):
                continue  # the first is above, the second is plotted only
            R.add(f"`CheckUser` legacy rows, {n:,} accounts", fmt_time(comp_sizes[n]),
                  f"{exact}: " + fmt_time(raw_sizes.get(n)), ratio(comp_sizes[n], raw_sizes.get(n)),
                  "≤ 2×", at_most(2), "component / raw")

    R.add("`CheckUser` on a hashed row", fmt_time(R.t("CheckUserHashed/component")),
          "bare crypto_pwhash_str_verify: " + fmt_time(R.t("Hash/verify")),
          ratio(R.t("CheckUserHashed/component"), R.t("Hash/verify")), "≤ 1.05×", at_most(1.05),
          "component / bare verify")
    for label, warm, cold in (("an unknown name", "CheckUserUnknownName/component", "Cold/user_check_unknown_name"),
                              ("a malformed stored hash", "CheckUserMalformedHash/component",
                               "Cold/user_check_malformed_hash")):
        R.add(f"`CheckUser` of {label}, warm", fmt_time(R.t(warm)),
              "wrong password on a hashed row: " + fmt_time(R.t("CheckUserWrongPassword/component")),
              ratio(R.t(warm), R.t("CheckUserWrongPassword/component")), "0.9× – 1.1×", between(0.9, 1.1),
              "failure / wrong password, pool warm")
        R.add(f"`quenlor user check` of {label}, cold process", fmt_time(R.t(cold)),
              "wrong password on a hashed row: " + fmt_time(R.t("Cold/user_check_wrong_password")),
              ratio(R.t(cold), R.t("Cold/user_check_wrong_password")), "0.9× – 1.1×", between(0.9, 1.1),
              "failure / wrong password, new process each")
    shell_l, shell_h, verify = R.t("Cold/sqlcipher_shell_legacy"), R.t("Cold/sqlcipher_shell_hashed"), R.t("Hash/verify")
    R.add("`quenlor user check`, cold process, legacy row, raw-key database", fmt_time(R.t("Cold/user_check_legacy")),
          "`sqlcipher` shell, same file, same raw key, same query: " + fmt_time(shell_l),
          ratio(R.t("Cold/user_check_legacy"), shell_l), "≤ 1.5×", at_most(1.5), "component process / shell")
    R.add("`quenlor user check`, cold process, hashed row", fmt_time(R.t("Cold/user_check_hashed")),
          "the same shell plus a bare verify: " + fmt_time(shell_h + verify if shell_h and verify else None),
          ratio(R.t("Cold/user_check_hashed"), shell_h + verify if shell_h and verify else None), "≤ 1.3×",
          at_most(1.3), "component process / (shell + verify, timed apart)")

    big = [int(k) for k in R.find("GetUsers/component/") if int(k) > 1]
    if big:
        n = max(big)
        R.add(f"`GetUsers` of {n:,} rows", fmt_time(R.t(f"GetUsers/component/{n}")),
              "raw sqlite3_step over the rows: " + fmt_time(R.t(f"GetUsers/raw_step/{n}")),
              ratio(R.t(f"GetUsers/component/{n}"), R.t(f"GetUsers/raw_step/{n}")), "≤ 1.5×", at_most(1.5),
              "component / raw")
    mem = R.counters.get("ListingMemory/component/iterations:1", {})
    raw_mem = R.counters.get("ListingMemory/raw_step/iterations:1", {})
    if mem.get("peak_bytes") and mem.get("file_bytes"):
        R.add("`GetUsers` of every hashed row, peak memory", fmt_bytes(mem["peak_bytes"]),
              f"the database file: {fmt_bytes(mem['file_bytes'])}",
              ratio(mem["peak_bytes"], mem["file_bytes"]), "≤ 2.5×", at_most(2.5),
              "rise of the peak resident size while the set is held / file size",
              f"the raw walk over the same rows peaks at {fmt_bytes(raw_mem.get('peak_bytes'))} "
              f"(page cache included on both sides)")

    for v in (10, 10000):
        R.add(f"creating a `Users` object, hive of {v:,} values", fmt_time(R.t(f"CreateUsers/component/{v}")),
              "read() of the locator and hive files: " + fmt_time(R.t(f"CreateUsers/read_files/{v}")),
              ratio(R.t(f"CreateUsers/component/{v}"), R.t(f"CreateUsers/read_files/{v}")), "≤ 3×",
              at_most(3), "component / read()",
              counted=(f"CreateUsers/component/{v}", f"CreateUsers/read_files/{v}"))
    for n in sorted(comp_sizes):
        R.counts.append((f"`CheckUser` legacy rows, {n:,} accounts", f"CheckUserLegacy/component/{n}",
                         f"CheckUserLegacy/raw_exact/{n}", "the raw statement, six columns read as UTF-16"))
    for n in sorted(int(k) for k in R.find("GetUsers/component/")):
        R.counts.append((f"`GetUsers` of {n:,} row" + ("s" if n != 1 else ""), f"GetUsers/component/{n}", f"GetUsers/raw_step/{n}",
                         "raw sqlite3_step over the rows"))
    for v in (10, 10000):
        R.counts.append((f"creating a `Users` object, hive of {v:,} values", f"CreateUsers/component/{v}",
                         f"CreateUsers/read_files/{v}", "read() of the locator and hive files"))
    R.add("creating a `Users` object, 10,000 / 10 values", fmt_time(R.t("CreateUsers/component/10000")),
          "hive of 10: " + fmt_time(R.t("CreateUsers/component/10")),
          ratio(R.t("CreateUsers/component/10000"), R.t("CreateUsers/component/10")), "≤ 2×", at_most(2),
          "10,000 values / 10 values")

    R.add("creating a `Users` object just after the hive file was replaced, 10,000 / 10 values",
          fmt_time(R.t("CreateUsers/component_fresh_hive/10000")),
          "hive of 10: " + fmt_time(R.t("CreateUsers/component_fresh_hive/10")),
          ratio(R.t("CreateUsers/component_fresh_hive/10000"), R.t("CreateUsers/component_fresh_hive/10")),
          "—", None, "no reuse of an earlier read: the whole hive is scanned",
          "vs read() of the two files: "
          + fmt_ratio(ratio(R.t("CreateUsers/component_fresh_hive/10000"), R.t("CreateUsers/read_files/10000"))))
    cold, warm = R.t("FirstOp/cold"), R.t("FirstOp/warm")
    R.add("first operation on a new object, pool cold", fmt_time(cold), "pool warm: " + fmt_time(warm),
          ratio(cold, warm), "reported", None, "new Users + first CheckUser; cold / warm")

    R.add("Invoke by name (`CheckUser`)", fmt_time(R.t("Invoke/by_name")),
          "vtable call: " + fmt_time(R.t("Invoke/vtable")),
          ratio(R.t("Invoke/by_name"), R.t("Invoke/vtable")), "≤ 1.5×", at_most(1.5),
          "GetIDsOfNames + Invoke / vtable slot")
    R.add("Invoke by name (`UnUserCode`, dispatch cost alone)", fmt_time(R.t("Invoke/by_name_unusercode")),
          "vtable call: " + fmt_time(R.t("Invoke/vtable_unusercode")),
          ratio(R.t("Invoke/by_name_unusercode"), R.t("Invoke/vtable_unusercode")), "—", None,
          "GetIDsOfNames + Invoke / vtable slot")

    def threads_of(prefix):
        out = {}
        for k, v in R.find(prefix).items():
            if "threads:" in k:  # "real_time/threads:N"
                out[int(k.split("threads:")[1])] = v
        return out
    scale = threads_of("Scale/CheckUserLegacy/")
    if scale:
        top = max(scale)
        R.add(f"`CheckUser` legacy rows, {top} threads, one database", fmt_time(scale[top]) + "/op",
              "1 thread: " + fmt_time(scale.get(1)) + "/op", ratio(scale.get(1), scale[top]),
              "≥ 4×" if top == 8 else "≥ 4× at 8 threads", at_least(4) if top == 8 else None,
              "throughput at N threads / throughput at 1 thread")
        for label, comp_prefix, raw_prefix in (
                ("one database", "Scale/CheckUserLegacy/", "Scale/raw_same_file/"),
                ("a database per thread", "Scale/component_own_file/", "Scale/raw_own_file/")):
            c, r = threads_of(comp_prefix), threads_of(raw_prefix)
            c_top, r_top = c.get(top), r.get(top)
            scaling = (f"; scaling 1 → {top} threads: component {fmt_ratio(ratio(c.get(1), c_top))}, "
                       f"raw {fmt_ratio(ratio(r.get(1), r_top))}")
            R.add(f"logins per second on {top} threads, {label}", fmt_time(c_top) + "/op",
                  f"raw SQLCipher, a connection per thread, {top} threads: " + fmt_time(r_top) + "/op",
                  ratio(r_top, c_top), "≥ 0.8×", at_least(0.8),
                  "relative throughput: raw time per operation / component time per operation",
                  "legacy rows" + scaling)
    cores_c = threads_of("AllCores/component_hashed/")
    cores_v = threads_of("AllCores/bare_verify/")
    if cores_c:
        n = max(cores_c)
        R.add(f"logins per second on all {n} cores, hashed rows", fmt_time(cores_c[n]) + "/op",
              f"bare crypto_pwhash_str_verify on {n} threads: " + fmt_time(cores_v.get(n)) + "/op",
              ratio(cores_v.get(n), cores_c[n]), "≥ 0.9×", at_least(0.9),
              "relative throughput: verify time per operation / component time per operation")

    pg = R.find("Pg/")
    c, raw, per = pg.get("CheckUser/component"), pg.get("CheckUser/raw_libpq"), pg.get("CheckUser/connect_per_op")
    if c is not None or raw is not None:
        R.add("PostgreSQL `CheckUser` (legacy rows)", fmt_time(c), "raw libpq prepared, kept connection: "
              + fmt_time(raw), ratio(c, raw), "≤ 2×", at_most(2), "component / raw libpq")
        R.add("PostgreSQL `CheckUser` (legacy rows)", fmt_time(c), "connect per operation: " + fmt_time(per),
              ratio(per, c), "—", None, "speed-up: connect-per-operation time / component time")
    stmt = pg.get("AddUser/component_minus_hash/iterations:60/manual_time") or \
        pg.get("AddUser/component_minus_hash/iterations:2/manual_time")
    raw = pg.get("AddUser/raw_libpq")
    raw_paired = pg.get("AddUser/raw_libpq_with_hash_minus_hash/iterations:60/manual_time") or \
        pg.get("AddUser/raw_libpq_with_hash_minus_hash/iterations:2/manual_time")
    if stmt is not None or raw is not None:
        R.add("PostgreSQL `AddUser`, hashing excluded", fmt_time(stmt) + " (call − hash)",
              "raw libpq prepared, kept connection, after the same hash: " + fmt_time(raw_paired)
              + " (call − hash)", ratio(stmt, raw_paired), "≤ 2×", at_most(2),
              "both sides: each call less a bare hash timed next to it",
              f"raw insert alone (no hash before it): {fmt_time(raw)}, so component / bare insert = "
              f"{fmt_ratio(ratio(stmt, raw))}")
    procs = {}
    for k, v in R.find("PgProcesses/").items():
        procs[int(k.split("/")[0])] = v
    if len(procs) > 1:
        top = max(procs)
        R.add(f"PostgreSQL `CheckUser`, {top} client processes", fmt_time(procs[top]) + "/op",
              "1 process: " + fmt_time(procs.get(min(procs))) + "/op", ratio(procs.get(min(procs)), procs[top]),
              "—", None, "throughput of all processes / throughput of 1 process")
    return scale, comp_sizes, raw_sizes


def add_host_first(rep, host_runs):
    """The same-file thread figures from a process that started the engine
    with its defaults (memory statistics on) before the component."""
    def at(runs, prefix, threads):
        return runs.get(f"{prefix}real_time/threads:{threads}")
    top = max((int(k.split("threads:")[1]) for k in host_runs if "Scale/CheckUserLegacy/" in k and "threads:" in k),
              default=None)
    if top is None:
        return
    c_host, r_host = at(host_runs, "Scale/CheckUserLegacy/", top), at(host_runs, "Scale/raw_same_file/", top)
    c_norm = at(rep.m, "Scale/CheckUserLegacy/", top)
    rep.add(f"logins on {top} threads, one database, the host started the engine first (memory statistics on)",
            fmt_time(c_host) + "/op", f"raw SQLCipher in that process: {fmt_time(r_host)}/op",
            ratio(r_host, c_host), "—", None, "relative throughput within that run",
            f"scaling 1 → {top} threads there: "
            f"{fmt_ratio(ratio(at(host_runs, 'Scale/CheckUserLegacy/', 1), c_host))}; "
            f"the main run's component at {top} threads: {fmt_time(c_norm)}/op "
            f"(the two runs are separate processes, moments apart)")


def write_plot(rep, comp_sizes, raw_sizes, scale, work, png):
    first_sizes = {int(k): v for k, v in rep.find("CheckUserLegacy/first_design/").items()}
    growth = os.path.join(work, "growth.dat")
    with open(growth, "w", encoding="utf-8") as f:
        f.write("# accounts component_us raw_us first_design_us\n")
        for n in sorted(set(comp_sizes) | set(raw_sizes) | set(first_sizes)):
            vals = [comp_sizes.get(n), raw_sizes.get(n), first_sizes.get(n)]
            f.write(f"{n} " + " ".join("NaN" if v is None else f"{v.med / 1e3:.6g}" for v in vals) + "\n")
    threads = os.path.join(work, "threads.dat")
    with open(threads, "w", encoding="utf-8") as f:
        f.write("# threads speedup\n")
        base = scale.get(1)
        for t in sorted(scale):
            f.write(f"{t} {base.med / scale[t].med if base else float('nan'):.6g}\n")
    script = os.path.join(work, "plot.gp")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"""set terminal pngcairo size 1200,500 font ",10"
set output "{png}"
set multiplot layout 1,2
set title "CheckUser on legacy rows: time per login by number of accounts"
set logscale xy
set xlabel "active accounts"
set ylabel "time per CheckUser (µs)"
set key top left
set grid
plot "{growth}" using 1:2 with linespoints lw 2 title "component (indexed lookup, pooled)", \\
     "{growth}" using 1:3 with linespoints lw 2 title "raw: the same statement, six columns as UTF-16", \\
     "{growth}" using 1:4 with linespoints lw 2 title "first design (open per call, walk all rows)"
unset logscale
set title "CheckUser on legacy rows: throughput by threads"
set xlabel "threads"
set ylabel "throughput / throughput of 1 thread"
set xrange [0:9]
set yrange [0:9]
plot "{threads}" using 1:2 with linespoints lw 2 title "component", x with lines dt 2 title "linear", \\
     4 with lines dt 3 title "goal at 8 threads"
unset multiplot
""")
    try:
        subprocess.run(["gnuplot", script], check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"report: gnuplot failed: {e}", file=sys.stderr)


def write_markdown(rep, machine, md, png):
    lines = []
    w = lines.append
    quick = machine.get("quick") == "1"
    w("# Benchmarks")
    w("")
    w("One run of `bench/run`" + (" in quick mode (small tables; not for conclusions)" if quick else "") + ".")
    w("Every figure is a ratio against a baseline measured in the same run, in the same process;")
    w(f"times are medians of {machine.get('repetitions', '?')} repetitions of each benchmark, run interleaved in")
    w("random order (wall-clock time per operation; for the threaded loads, wall-clock time divided by the")
    w("operations of all threads). A ratio is given as its median with its 95% confidence interval in")
    w("brackets: a bootstrap that draws each benchmark's repetitions again with replacement "
      f"({BOOTSTRAP_REPLICATES:,} times,")
    w("each benchmark independently) and takes the 2.5% and 97.5% points of the ratio of the drawn medians.")
    w("A goal is **met** only when the whole interval meets it, **missed** when the whole interval misses")
    w("it, and **not decided** when the interval crosses it. Wall-clock figures move with the load of the")
    w("machine, which other work shares; the counts per operation below do not. Where the interval crosses")
    w("the goal and both sides were counted, the counts decide when they agree: a call's time is made of its")
    w("instructions and its system calls, so a goal is **met by the counts** when the component's")
    w("instructions and its system calls, each against the baseline's, both meet it (**missed by the counts**")
    w("when both miss it); when one meets it and the other does not, it stays not decided.")
    w("")
    w("## Machine")
    w("")
    w("| | |")
    w("|---|---|")
    for key, label in (("cpu", "CPU"), ("nproc", "nproc"), ("memory", "memory"), ("kernel", "kernel"),
                       ("compiler", "compiler"), ("build", "build type"), ("sqlcipher", "SQLCipher"),
                       ("libsodium", "libsodium"), ("libpq", "libpq"), ("postgres", "PostgreSQL server"),
                       ("benchmark", "Google Benchmark"), ("date", "date"),
                       ("load_before", "load average before the run"),
                       ("load_after", "load average after the run")):
        w(f"| {label} | {machine.get(key, '?')} |")
    w("")
    w("The engine as the run found it (every setting is checked when a connection opens):")
    w("")
    w("| | |")
    w("|---|---|")
    for key, label in (("sqlite_version", "SQLite"), ("cipher_version", "SQLCipher codec"),
                       ("engine_setup", "process-wide setup"), ("page_size", "page size (bytes)"),
                       ("cache_size", "page cache per connection (cache_size; negative: KiB)"),
                       ("synchronous", "synchronous (2: FULL)"), ("journal_mode", "journal mode"),
                       ("compile_options", "compile options")):
        w(f"| {label} | {machine.get(key, '?')} |")
    w("")
    w("## Figures")
    w("")
    w("| figure | measured | baseline (same run) | ratio | goal | verdict | ratio is |")
    w("|---|---|---|---|---|---|---|")
    notes = []
    for figure, measured, baseline, r, goal, verdict, how, note in rep.rows:
        w(f"| {figure} | {measured} | {baseline} | {r} | {goal} | {verdict} | {how} |")
        if note:
            notes.append(f"- {figure}: {note}")
    w("")
    if notes:
        w("Notes on single rows:")
        w("")
        lines.extend(notes)
        w("")
    met = sum(1 for row in rep.rows if row[5].startswith("**met"))
    by_counts = [row[0] for row in rep.rows if " by the counts**" in row[5]]
    missed = [row[0] for row in rep.rows if row[5].startswith("**missed")]
    open_ = [row[0] for row in rep.rows if row[5].startswith("**not decided")]
    w(f"Goals met: {met}; missed: {len(missed)}" + (" (" + "; ".join(missed) + ")" if missed else "")
      + f"; not decided: {len(open_)}" + (" (" + "; ".join(open_) + ")" if open_ else "") + "."
      + (f" Decided by the counts: {'; '.join(by_counts)}." if by_counts else ""))
    w("")
    write_counts(rep, w)
    if rep.errors:
        w("Runs that failed:")
        w("")
        for name, msg in sorted(rep.errors.items()):
            w(f"- `{name}`: {msg}")
        w("")
    w(f"![CheckUser cost by accounts and by threads]({os.path.basename(png)})")
    w("")
    analysis = machine.get("analysis_file")
    if analysis and os.path.exists(analysis):
        with open(analysis, encoding="utf-8") as f:
            lines.append(f.read().rstrip())
        w("")
    w("## All runs")
    w("")
    w("| benchmark | median time per operation | 95% interval of the median | min | max | repetitions "
      "| system calls per operation |")
    w("|---|---|---|---|---|---|---|")
    for name in sorted(rep.m):
        iv = rep.m[name]
        calls = rep.counters.get(name, {}).get("syscalls")
        w(f"| `{name}` | {fmt_time(iv)} | {fmt_time(iv.lo)} – {fmt_time(iv.hi)} | {fmt_time(iv.smin)} "
          f"| {fmt_time(iv.smax)} | {iv.n} | {fmt_count(calls.med) if calls else '—'} |")
    w("")
    with open(md, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def write_counts(rep, w):
    """The counts per operation of the component and its baseline."""
    rows = []
    for label, comp, base, what in rep.counts:
        ci, bi = rep.instructions.get(comp), rep.instructions.get(base)
        cs = rep.counters.get(comp, {}).get("syscalls")
        bs = rep.counters.get(base, {}).get("syscalls")
        if ci is None and bi is None and cs is None and bs is None:
            continue
        ratio_i = f"{ci / bi:.2f}×" if ci and bi else "—"
        ratio_s = f"{cs.med / bs.med:.2f}×" if cs and bs and bs.med > 0 else "—"
        rows.append(f"| {label} | {fmt_count(ci)} | {fmt_count(bi)} | {ratio_i} | "
                    f"{fmt_count(cs.med if cs else None)} | {fmt_count(bs.med if bs else None)} | {ratio_s} | {what} |")
    if not rows:
        return
    w("## Counts per operation")
    w("")
    w("Counts that other work on the machine does not move. Instructions: the benchmark's timed loop run once")
    w("more under callgrind (user-space instructions of the process, the loop's own included, divided by its")
    w("iterations). System calls: those the benchmark's thread entered during its timed loop (the kernel's")
    w("raw_syscalls:sys_enter tracepoint), per iteration, the median over the repetitions.")
    w("")
    w("| operation | instructions | baseline's | ratio | system calls | baseline's | ratio | baseline |")
    w("|---|---|---|---|---|---|---|---|")
    for row in rows:
        w(row)
    w("")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--results", required=True)
    ap.add_argument("--machine", required=True)
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--plot", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--analysis", help="markdown appended after the figures (what limits them)")
    ap.add_argument("--host-first", help="results of the run whose host started the engine first")
    ap.add_argument("--callgrind", help="the directory of the callgrind dumps of the counted loops")
    args = ap.parse_args()
    runs, counters, errors, _ = load_runs(args.results)
    machine = {}
    with open(args.machine, encoding="utf-8") as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                machine[k] = v
    if args.analysis:
        machine["analysis_file"] = args.analysis
    rep = Report(runs, counters, errors)
    rep.instructions = load_callgrind(args.callgrind)
    scale, comp_sizes, raw_sizes = build(rep)
    if args.host_first and os.path.exists(args.host_first):
        host_runs, _, host_errors, _ = load_runs(args.host_first)
        add_host_first(rep, host_runs)
        rep.errors.update({f"(host first) {k}": v for k, v in host_errors.items()})
    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    write_plot(rep, comp_sizes, raw_sizes, scale, args.work, os.path.abspath(args.plot))
    write_markdown(rep, machine, args.markdown, args.plot)
    for row in rep.rows:
        print(f"{row[0]}: {row[3]} (goal {row[4]}) {row[5]}")


if __name__ == "__main__":
    main()
