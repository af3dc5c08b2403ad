#!/usr/bin/env python3
"""Tables of the speed comparison with mgcv from compare.sh's raw results (Markdown).

Usage: python3 bench/mgcv/summarize.py OUT [OUT...]  (results of several compare.sh runs)
Median wall time over the repetitions; peak resident memory is the largest seen; the 1-minute
load average before each run is shown as its range over the runs of a row.
"""
import glob
import json
import os
import statistics
import sys
from collections import defaultdict

outs = sys.argv[1:]
eng = defaultdict(list)  # (case, n, route, threads) -> [run dicts]
for path in sorted(p for out in outs for p in glob.glob(os.path.join(out, "engine-*.json"))):
    with open(path) as f:
        try:
            doc = json.load(f)
        except json.JSONDecodeError:
            continue
    load = float(doc.get("context", {}).get("load_before", "nan"))
    for b in doc.get("benchmarks", []):
        cs, n, route, thr = b["name"].split("/")[:4]
        key = (cs, int(n), route, int(thr.split(":")[1]))
        if b.get("error_occurred"):
            eng[key].append({"error": b.get("error_message", "error"), "load": load})
            continue
        r = dict(b)
        r["secs"] = b["real_time"]  # seconds per iteration (unit s)
        r["cpu"] = b["cpu_time"]  # process CPU seconds per iteration, every thread
        r["load"] = load
        eng[key].append(r)

peer = defaultdict(list)  # (case, n, peer) -> [dicts]
header = []
lines = []
for out in outs:
    path = os.path.join(out, "mgcv.txt")
    if os.path.exists(path):
        with open(path) as f:
            lines += f.readlines()
for line in lines:
    if line.startswith("#"):
        header.append(line[1:].strip())
        continue
    w = line.split()
    if len(w) >= 10 and w[4] != "failed":
        r = {"secs": float(w[4]), "peak": float(w[5]) / 1024, "score": float(w[6]),
             "edf": float(w[7])}
        if w[8] == "load":  # a line without the CPU time
            r["load"] = float(w[9])
        else:
            r["cpu"], r["load"] = float(w[8]), float(w[10])
        peer[(w[0], int(w[3]), w[2])].append(r)
    elif len(w) >= 5:
        peer[(w[0], int(w[3]), w[2])].append({"error": "failed"})


def med(runs, k="secs"):
    v = [r[k] for r in runs if k in r]
    return statistics.median(v) if v else None


def loads(runs):
    v = [r["load"] for r in runs if "load" in r]
    return f"{min(v):.1f}-{max(v):.1f}" if v else ""


def fmt(x, d=2):
    return "-" if x is None else (f"{x:.{d}f}" if x < 1000 else f"{x:.0f}")


cases = sorted({(k[0], k[1]) for k in list(eng) + list(peer)})
print("\n".join("Machine: " + h for h in header[:2]))
print()
print("Engine, wall seconds (median over repetitions) by worker threads; basis, passes and "
      "fit from the engine's timers on 1 thread; load = 1-minute load average before the runs.")
print()
print("| case | rows | route | 1 | 2 | 4 | 8 | CPU 1t | basis 1t | passes 1t | fit 1t | peak MiB "
      "| data MiB | score (1t) | edf (1t) | load |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
for cs, n in cases:
    for route in ("outer", "perf"):
        cells, allruns = [], []
        for t in (1, 2, 4, 8):
            runs = eng.get((cs, n, route, t), [])
            allruns += runs
            errs = [r["error"] for r in runs if "error" in r]
            m = med(runs)
            cells.append(fmt(m) if m is not None else ("err" if errs else "-"))
        if not allruns:
            continue
        one = [r for r in eng.get((cs, n, route, 1), []) if "secs" in r]
        peak = max((r["peak_MiB"] for r in allruns if "peak_MiB" in r), default=None)
        data = next((r["data_MiB"] for r in allruns if "data_MiB" in r), None)
        print(f"| {cs} | {n} | {route} | " + " | ".join(cells) +
              f" | {fmt(med(one, 'cpu'))} | {fmt(med(one, 'basis_s'))} | {fmt(med(one, 'passes_s'))} | "
              f"{fmt(med(one, 'run_s'))} | {fmt(peak, 0)} | {fmt(data, 0)} | "
              f"{fmt(med(one, 'score'), 6)} | {fmt(med(one, 'edf'), 2)} | {loads(allruns)} |")
print()
print("mgcv 1.8 peers, wall seconds (median), peak resident MiB, their criterion and edf.")
print()
print("| case | rows | peer | seconds | CPU s | peak MiB | score | edf | load |")
print("|---|---|---|---|---|---|---|---|---|")
for cs, n in cases:
    for p in ("gam", "gamperf", "bam", "bam1", "bamdisc", "bamdisc1"):
        runs = peer.get((cs, n, p), [])
        if not runs:
            continue
        ok = [r for r in runs if "secs" in r]
        if not ok:
            print(f"| {cs} | {n} | {p} | failed | | | | | |")
            continue
        print(f"| {cs} | {n} | {p} | {fmt(med(ok))} | {fmt(med(ok, 'cpu'))} | "
              f"{fmt(max(r['peak'] for r in ok), 0)} | "
              f"{fmt(med(ok, 'score'), 6)} | {fmt(med(ok, 'edf'), 2)} | {loads(ok)} |")
print()
print("Ratios engine / mgcv (below 1: the engine is faster). Score gap: (engine - peer) / "
      "|peer| of the criterion, engine on 1 thread against gam (outer) and gamperf (perf).")
print()
print("| case | rows | outer 1t / gam | (CPU) | outer 8t / gam | perf 1t / gamperf | (CPU) "
      "| perf 8t / bam | perf 8t / bamdisc | perf 8t / bamdisc1 | outer score gap "
      "| perf score gap |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|")


def ratio(a, b):
    return None if a is None or b is None or b == 0 else a / b


for cs, n in cases:
    e = {(r, t): med(eng.get((cs, n, r, t), [])) for r in ("outer", "perf") for t in (1, 8)}
    g = {p: med([x for x in peer.get((cs, n, p), []) if "secs" in x])
         for p in ("gam", "gamperf", "bam", "bamdisc", "bamdisc1")}
    ec = {r: med(eng.get((cs, n, r, 1), []), "cpu") for r in ("outer", "perf")}
    gc = {p: med([x for x in peer.get((cs, n, p), []) if "cpu" in x], "cpu")
          for p in ("gam", "gamperf")}
    s_o = med([r for r in eng.get((cs, n, "outer", 1), []) if "score" in r], "score")
    s_p = med([r for r in eng.get((cs, n, "perf", 1), []) if "score" in r], "score")
    p_o = med([x for x in peer.get((cs, n, "gam"), []) if "score" in x], "score")
    p_p = med([x for x in peer.get((cs, n, "gamperf"), []) if "score" in x], "score")
    gap = lambda a, b: "-" if a is None or b is None else f"{(a - b) / abs(b):+.2e}"
    print(f"| {cs} | {n} | {fmt(ratio(e['outer', 1], g['gam']), 3)} | "
          f"{fmt(ratio(ec['outer'], gc['gam']), 3)} | "
          f"{fmt(ratio(e['outer', 8], g['gam']), 3)} | "
          f"{fmt(ratio(e['perf', 1], g['gamperf']), 3)} | "
          f"{fmt(ratio(ec['perf'], gc['gamperf']), 3)} | "
          f"{fmt(ratio(e['perf', 8], g['bam']), 3)} | "
          f"{fmt(ratio(e['perf', 8], g['bamdisc']), 3)} | "
          f"{fmt(ratio(e['perf', 8], g['bamdisc1']), 3)} | {gap(s_o, p_o)} | {gap(s_p, p_p)} |")

print()
print("One thread against mgcv's one-thread peers, and the engine's own scaling (wall times).")
print()
print("| case | rows | perf 1t / bamdisc1 | outer 1t / bam1 | perf speed-up, 1t / 8t | outer speed-up, 1t / 8t |")
print("|---|---|---|---|---|---|")
for cs, n in cases:
    e = {(r, t): med(eng.get((cs, n, r, t), [])) for r in ("outer", "perf") for t in (1, 8)}
    g = {p: med([x for x in peer.get((cs, n, p), []) if "secs" in x]) for p in ("bam1", "bamdisc1")}
    speed = lambda r: ratio(e[r, 1], e[r, 8])
    print(f"| {cs} | {n} | {fmt(ratio(e['perf', 1], g['bamdisc1']), 3)} | "
          f"{fmt(ratio(e['outer', 1], g['bam1']), 3)} | {fmt(speed('perf'), 2)}x | "
          f"{fmt(speed('outer'), 2)}x |")

print()
print("The calling thread on the most threads run (bench_mgcv's caller_cpu_s: its CPU seconds in "
      "the fit), median over repetitions, and its share of each run's wall time (median, range); "
      "speed-up = median wall on 1 thread / median wall on that many.")
print()
print("| case | rows | route | threads | caller CPU s | share of wall | share range | speed-up | "
      "score | edf | load |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for cs, n in cases:
    for route in ("outer", "perf"):
        top = max((t for t in (1, 2, 4, 8) if any("caller_cpu_s" in r
                                                  for r in eng.get((cs, n, route, t), []))),
                  default=None)
        if top is None:
            continue
        runs = [r for r in eng[(cs, n, route, top)] if "caller_cpu_s" in r]
        shares = [r["caller_cpu_s"] / r["secs"] for r in runs if r["secs"] > 0]
        one = med(eng.get((cs, n, route, 1), []))
        print(f"| {cs} | {n} | {route} | {top} | {fmt(med(runs, 'caller_cpu_s'), 3)} | "
              f"{fmt(100 * statistics.median(shares), 1)}% | "
              f"{fmt(100 * min(shares), 1)}-{fmt(100 * max(shares), 1)}% | "
              f"{fmt(ratio(one, med(runs)), 2)} | {fmt(med(runs, 'score'), 7)} | "
              f"{fmt(med(runs, 'edf'), 4)} | {loads(runs)} |")
