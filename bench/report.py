#!/usr/bin/env python3
"""Turns one run of the benchmark binary into the benchmark report.

Reads Google Benchmark's JSON output (medians of the repetitions, or the single
run in quick mode), computes every figure as a ratio against the baseline
measured in the same run, checks it against its goal, and writes a markdown
report and a PNG plot (through gnuplot).
"""

import argparse
import json
import math
import os
import subprocess
import sys


def load_medians(path):
    """Map of run name -> (real time per iteration in ns, entry)."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    medians, singles, errors = {}, {}, {}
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
    for name, times in singles.items():
        if name not in medians:
            times.sort()
            medians[name] = times[len(times) // 2]
    return medians, errors, data.get("context", {})


def fmt_time(ns):
    if ns is None:
        return "—"
    for unit, div in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= div:
            return f"{ns / div:.3g} {unit}"
    return f"{ns:.3g} ns"


def fmt_ratio(r):
    if r is None:
        return "—"
    if r >= 100:
        return f"{r:.0f}×"
    if r >= 10:
        return f"{r:.1f}×"
    return f"{r:.2f}×"


class Report:
    def __init__(self, medians, errors):
        self.m = medians
        self.errors = errors
        self.rows = []

    def t(self, name):
        return self.m.get(name)

    def find(self, prefix):
        """The runs whose name starts with prefix, as {suffix: time}."""
        out = {}
        for name, t in self.m.items():
            if name.startswith(prefix):
                out[name[len(prefix):]] = t
        return out

    def add(self, figure, measured, baseline, ratio, goal, check, how, note=""):
        """check(ratio) -> (met, by-how-much text), or None when only reported."""
        if ratio is None:
            verdict = "not measured"
        elif check is None:
            verdict = "reported"
        else:
            met, margin = check(ratio)
            verdict = ("**met**" if met else "**missed**") + (f" ({margin})" if margin else "")
        self.rows.append((figure, measured, baseline, fmt_ratio(ratio), goal, verdict, how, note))


def at_least(goal):
    def check(r):
        if r >= goal:
            return True, f"{r / goal:.2g}× the goal"
        return False, f"{(goal - r) / goal:.0%} short"
    return check


def at_most(goal):
    def check(r):
        if r <= goal:
            return True, f"{(goal - r) / goal:.0%} under"
        over = (r - goal) / goal
        return False, f"{over:.2%} over" if over < 0.01 else f"{over:.1%} over" if over < 0.1 else f"{over:.0%} over"
    return check


def between(lo, hi):
    def check(r):
        if lo <= r <= hi:
            return True, ""
        return False, f"{r - hi:+.2f} past {hi}" if r > hi else f"{r - lo:+.2f} below {lo}"
    return check


def ratio(a, b):
    if a is None or b is None or b <= 0:
        return None
    return a / b


def build(rep):
    R = rep
    # Mixed load.
    mixed = {k.split("/")[0]: v for k, v in R.find("Mixed/").items()}
    comp = mixed.get("component")
    R.add("mixed load, 8 threads, 90% CheckUser (legacy rows) / 10% AddUser",
          fmt_time(comp) + "/op", "first design: " + fmt_time(mixed.get("first_design")) + "/op",
          ratio(mixed.get("first_design"), comp), "≥ 100×", at_least(100),
          "speed-up: baseline time per operation / component time per operation")
    R.add("the same mixed load", fmt_time(comp) + "/op",
          "raw SQLCipher, kept connections: " + fmt_time(mixed.get("raw_sqlcipher")) + "/op",
          ratio(mixed.get("raw_sqlcipher"), comp), "≥ 0.7×", at_least(0.7),
          "relative throughput: raw time per operation / component time per operation")
    hash_alone = R.t("Hash/hash")
    bound = None
    if hash_alone and mixed.get("first_design"):
        # Even a component whose logins cost nothing pays one hash for every
        # tenth operation, spread over the 8 threads.
        bound = mixed["first_design"] / (0.1 * hash_alone / 8)
    if bound:
        R.rows[-2] = R.rows[-2][:7] + (
            f"one AddUser in ten stores an Argon2id hash ({fmt_time(hash_alone)} alone); with logins for free "
            f"that caps the speed-up near {fmt_ratio(bound)} on 8 threads",)
    R.add("the same mixed load (supplement)", fmt_time(comp) + "/op",
          "first design whose AddUser also hashes: "
          + fmt_time(mixed.get("first_design_hashing")) + "/op",
          ratio(mixed.get("first_design_hashing"), comp), "—", None,
          "speed-up with the hashing cost on both sides")

    hash_cost = R.t("Hash/hash")
    for op in ("AddUser", "UpdateUser"):
        c, raw, raw_h = R.t(f"{op}/component"), R.t(f"{op}/raw"), R.t(f"{op}/raw_with_hash")
        def paired(name):
            return R.t(f"{name}/iterations:60/manual_time") or R.t(f"{name}/iterations:2/manual_time")
        stmt, raw_stmt = paired(f"{op}/component_minus_hash"), paired(f"{op}/raw_with_hash_minus_hash")
        R.add(f"`{op}`, hashing excluded", fmt_time(stmt) + " (call − hash)",
              "raw prepared statement after the same hash: " + fmt_time(raw_stmt) + " (call − hash)",
              ratio(stmt, raw_stmt), "≤ 2×", at_most(2),
              "both sides: each call less a bare hash timed next to it",
              f"raw statement alone (no hash before it): {fmt_time(raw)}, so component / bare statement = "
              f"{fmt_ratio(ratio(stmt, raw))}; whole calls with the same hash on both sides: {fmt_time(c)} vs "
              f"{fmt_time(raw_h)} = {fmt_ratio(ratio(c, raw_h))}")
    R.add("`DelUser`", fmt_time(R.t("DelUser/component")),
          "raw prepared statement: " + fmt_time(R.t("DelUser/raw")),
          ratio(R.t("DelUser/component"), R.t("DelUser/raw")), "≤ 2×", at_most(2), "component / raw")
    R.add("`GetUsers` of one row", fmt_time(R.t("GetUsers/component/1")),
          "raw prepared statement: " + fmt_time(R.t("GetUsers/raw_step/1")),
          ratio(R.t("GetUsers/component/1"), R.t("GetUsers/raw_step/1")), "≤ 2×", at_most(2),
          "component / raw")

    # Login on legacy rows by size.
    comp_sizes = {int(k): v for k, v in R.find("CheckUserLegacy/component/").items()}
    raw_sizes = {int(k): v for k, v in R.find("CheckUserLegacy/raw_indexed/").items()}
    if comp_sizes:
        small, large = min(comp_sizes), max(comp_sizes)
        R.add(f"`CheckUser` legacy rows, {large:,} / {small:,} accounts",
              fmt_time(comp_sizes[large]), f"itself at {small:,}: " + fmt_time(comp_sizes[small]),
              ratio(comp_sizes[large], comp_sizes[small]), "≤ 1.5×", at_most(1.5),
              f"component at {large:,} / component at {small:,}")
    for n in sorted(comp_sizes):
        if n == 10000 and len(comp_sizes) > 2:
            continue  # plotted, not a goal
        R.add(f"`CheckUser` legacy rows, {n:,} accounts", fmt_time(comp_sizes[n]),
              "raw keyed indexed query: " + fmt_time(raw_sizes.get(n)), ratio(comp_sizes[n], raw_sizes.get(n)),
              "≤ 2×", at_most(2), "component / raw")

    R.add("`CheckUser` on a hashed row", fmt_time(R.t("CheckUserHashed/component")),
          "bare crypto_pwhash_str_verify: " + fmt_time(R.t("Hash/verify")),
          ratio(R.t("CheckUserHashed/component"), R.t("Hash/verify")), "≤ 1.05×", at_most(1.05),
          "component / bare verify")
    R.add("`CheckUser` of an unknown name", fmt_time(R.t("CheckUserUnknownName/component")),
          "wrong password on a hashed row: " + fmt_time(R.t("CheckUserWrongPassword/component")),
          ratio(R.t("CheckUserUnknownName/component"), R.t("CheckUserWrongPassword/component")),
          "0.9× – 1.1×", between(0.9, 1.1), "unknown name / wrong password")

    big = [int(k) for k in R.find("GetUsers/component/") if int(k) > 1]
    if big:
        n = max(big)
        R.add(f"`GetUsers` of {n:,} rows", fmt_time(R.t(f"GetUsers/component/{n}")),
              "raw sqlite3_step over the rows: " + fmt_time(R.t(f"GetUsers/raw_step/{n}")),
              ratio(R.t(f"GetUsers/component/{n}"), R.t(f"GetUsers/raw_step/{n}")), "≤ 1.5×", at_most(1.5),
              "component / raw")

    for v in (10, 10000):
        R.add(f"creating a `Users` object, hive of {v:,} values", fmt_time(R.t(f"CreateUsers/component/{v}")),
              "read() of the locator and hive files: " + fmt_time(R.t(f"CreateUsers/read_files/{v}")),
              ratio(R.t(f"CreateUsers/component/{v}"), R.t(f"CreateUsers/read_files/{v}")), "≤ 3×",
              at_most(3), "component / read()")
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

    scale = {}
    for k, v in R.find("Scale/CheckUserLegacy/").items():
        # "real_time/threads:N"
        if "threads:" in k:
            scale[int(k.split("threads:")[1])] = v
    if scale:
        top = max(scale)
        R.add(f"`CheckUser` legacy rows, {top} threads", fmt_time(scale[top]) + "/op",
              "1 thread: " + fmt_time(scale.get(1)) + "/op", ratio(scale.get(1), scale[top]),
              "≥ 4×" if top == 8 else "≥ 4× at 8 threads", at_least(4) if top == 8 else None,
              "throughput at N threads / throughput at 1 thread")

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


def write_plot(rep, comp_sizes, raw_sizes, scale, work, png):
    first_sizes = {int(k): v for k, v in rep.find("CheckUserLegacy/first_design/").items()}
    growth = os.path.join(work, "growth.dat")
    with open(growth, "w", encoding="utf-8") as f:
        f.write("# accounts component_us raw_us first_design_us\n")
        for n in sorted(set(comp_sizes) | set(raw_sizes) | set(first_sizes)):
            vals = [comp_sizes.get(n), raw_sizes.get(n), first_sizes.get(n)]
            f.write(f"{n} " + " ".join("NaN" if v is None else f"{v / 1e3:.6g}" for v in vals) + "\n")
    threads = os.path.join(work, "threads.dat")
    with open(threads, "w", encoding="utf-8") as f:
        f.write("# threads speedup\n")
        base = scale.get(1)
        for t in sorted(scale):
            f.write(f"{t} {base / scale[t] if base else float('nan'):.6g}\n")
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
     "{growth}" using 1:3 with linespoints lw 2 title "raw keyed indexed query", \\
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
    w(f"times are medians of {machine.get('repetitions', '?')} repetitions (wall-clock time per operation;")
    w("for the threaded loads, wall-clock time divided by the operations of all threads).")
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
    missed = [row[0] for row in rep.rows if row[5].startswith("**missed")]
    w(f"Goals met: {met}; missed: {len(missed)}" + (" (" + "; ".join(missed) + ")" if missed else "") + ".")
    w("")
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
    w("## All medians")
    w("")
    w("| benchmark | time per operation |")
    w("|---|---|")
    for name in sorted(rep.m):
        w(f"| `{name}` | {fmt_time(rep.m[name])} |")
    w("")
    with open(md, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--results", required=True)
    ap.add_argument("--machine", required=True)
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--plot", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--analysis", help="markdown appended after the figures (what limits them)")
    args = ap.parse_args()
    medians, errors, _ = load_medians(args.results)
    machine = {}
    with open(args.machine, encoding="utf-8") as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                machine[k] = v
    if args.analysis:
        machine["analysis_file"] = args.analysis
    rep = Report(medians, errors)
    scale, comp_sizes, raw_sizes = build(rep)
    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    write_plot(rep, comp_sizes, raw_sizes, scale, args.work, os.path.abspath(args.plot))
    write_markdown(rep, machine, args.markdown, args.plot)
    for row in rep.rows:
        print(f"{row[0]}: {row[3]} (goal {row[4]}) {row[5]}")


if __name__ == "__main__":
    main()
