#!/usr/bin/env python3
"""Prints the benchmark's table from the results directory run.sh fills:
caseN.json (hyperfine's export), caseN.title, case5.mem ("files peak_kib"
per measured run), and for case 6 one pair per count and sub-case:
case6-COUNT-nochange.json and case6-COUNT-change.json with their titles,
and the same for case 7 (the Windows edition under wine);
casek.json and casek.mem ("files peak_kib record_bytes" per run), casek2.json.
Medians, tarnis/peer ratios and the goals beside them.

    summary.py RESULTS_DIR
"""
import json
import os
import re
import sys

# (case, peer name as run.sh names it) -> largest tarnis/peer ratio allowed.
GOALS = {
    ("1", "floor nochange"): 1.10,
    ("1", "rsync both ways"): 0.45,
    ("1", "rsync one way"): 0.85,
    ("1", "unison 2nd run"): 0.45,
    ("2", "floor copy"): 1.10,
    ("2", "rsync"): 0.60,
    ("3", "floor copy"): 1.10,
    ("3", "rsync"): 0.50,
    ("4", "rsync -n -i"): 0.85,
    # Case 6, on FAT through the FUSE driver: against unison with and without
    # a change at every count, and against the floor on FAT (a status of
    # each name) at 5,000 files without one. None against rsync, which
    # rewrites files in place there.
    ("6-nochange", "unison 2nd run"): 0.80,
    ("6-change", "unison 2nd run"): 1.00,
    ("6-5000-nochange", "floor stat-only"): 1.05,
    # Case w's goals are those of its tree in step.
    ("w-nochange", "rsync one way"): 0.85,
    ("w-nochange", "rsync both ways"): 0.45,
    ("w-nochange", "unison 2nd run"): 0.45,
    # Case 7 (the Windows edition under wine), every count and sub-case.
    ("7", "floor nochange"): 1.50,
    ("7", "floor copy"): 1.15,
    # Keeping track (-k) against the same run without it.
    ("k", "without -k"): 1.15,
    ("k2", "without -k"): 1.15,
}
PEAK_LIMIT_KIB = 4096
PEAK_SPREAD = 0.05


def fmt_time(s):
    return "%9.1f ms" % (s * 1000) if s < 10 else "%9.2f s " % s


def verdict(ratio, goal):
    if ratio <= goal:
        return "met"
    # How much of tarnis's time has to go for the goal to be met.
    return "MISSED: tarnis needs -%.0f%% time" % (100 * (1 - goal / ratio))


def spread(result):
    """The runs' range about the median, in per cent of it."""
    times, median = result["times"], result["median"]
    if median <= 0 or not times:
        return "-"
    return "%+.0f/%+.0f%%" % (100 * (min(times) / median - 1), 100 * (max(times) / median - 1))


def goal_of(case, name):
    """The goal of the whole key ("6-5000-nochange"), then of the case with
    its sub-case ("6-nochange"), then of the case."""
    parts = case.split("-")
    keys = [case]
    if len(parts) == 3:
        keys.append("%s-%s" % (parts[0], parts[2]))
    keys.append(parts[0])
    for key in keys:
        if (key, name) in GOALS:
            return GOALS[(key, name)]
    return None


def timing_case(results, case):
    path = os.path.join(results, "case%s.json" % case)
    if not os.path.exists(path):
        return []
    with open(path) as f:
        runs = json.load(f)["results"]
    title_path = os.path.join(results, "case%s.title" % case)
    title = open(title_path).read().strip() if os.path.exists(title_path) else ""
    print("Case %s: %s" % (case, title))
    print("  %-18s %12s %8s %8s %11s  %-7s %s" % ("command", "median", "spread", "runs", "tarnis/peer", "goal", "verdict"))
    tarnis = next((r["median"] for r in runs if r["command"].startswith("tarnis")), None)
    missed = []
    for r in runs:
        name = r["command"]
        line = "  %-18s %12s %8s %8d" % (name, fmt_time(r["median"]), spread(r), len(r["times"]))
        if tarnis is not None and not name.startswith("tarnis") and r["median"] > 0:
            ratio = tarnis / r["median"]
            goal = goal_of(case, name)
            line += " %11.2f" % ratio
            if goal is not None:
                v = verdict(ratio, goal)
                line += "  <= %-4.2f %s" % (goal, v)
                if v != "met":
                    missed.append("case %s vs %s: %.2f > %.2f (%s)" % (case, name, ratio, goal, v))
        print(line)
    print()
    return missed


def memory_case(results):
    path = os.path.join(results, "case5.mem")
    if not os.path.exists(path):
        return []
    peaks = {}
    for line in open(path):
        files, kib = line.split()
        peaks[int(files)] = max(peaks.get(int(files), 0), int(kib))
    print("Case 5: peak memory of tarnis -a -q, no change (max of the runs)")
    missed = []
    for files in sorted(peaks):
        kib = peaks[files]
        v = "met" if kib <= PEAK_LIMIT_KIB else "MISSED by %.2f MiB" % ((kib - PEAK_LIMIT_KIB) / 1024)
        print("  %9d files  %8.2f MiB   <= 4 MiB %s" % (files, kib / 1024, v))
        if v != "met":
            missed.append("case 5 at %d files: %.2f MiB > 4 MiB" % (files, kib / 1024))
    if len(peaks) >= 2:
        lo, hi = peaks[min(peaks)], peaks[max(peaks)]
        spread = (hi - lo) / lo
        v = "met" if abs(spread) <= PEAK_SPREAD else "MISSED by %.1f points" % (100 * (abs(spread) - PEAK_SPREAD))
        print("  growth %d -> %d files: %+.1f%%   within 5%% %s" % (min(peaks), max(peaks), 100 * spread, v))
        if v != "met":
            missed.append("case 5 growth: %+.1f%% (limit 5%%)" % (100 * spread))
    print()
    return missed


def tree_memory(results):
    """Case w's peaks ("files levels dirs kib" per run): each within the
    limit, flat from the fewest files to the most (same shape) and from the
    fewest levels to the most (same number of directories)."""
    path = os.path.join(results, "casew.mem")
    if not os.path.exists(path):
        return []
    peaks = {}
    for line in open(path):
        files, levels, dirs, kib = (int(x) for x in line.split())
        key = (files, levels, dirs)
        peaks[key] = max(peaks.get(key, 0), kib)
    print("Case w: peak memory of tarnis -a -q -w, no change (max of the runs)")
    missed = []
    for (files, levels, dirs), kib in sorted(peaks.items()):
        v = "met" if kib <= PEAK_LIMIT_KIB else "MISSED by %.2f MiB" % ((kib - PEAK_LIMIT_KIB) / 1024)
        print("  %9d files %2d levels %5d dirs  %8.2f MiB   <= 4 MiB %s" % (files, levels, dirs, kib / 1024, v))
        if v != "met":
            missed.append("case w at %d files, %d levels: %.2f MiB > 4 MiB" % (files, levels, kib / 1024))
    # Pairs that differ in one thing only: the files, or the levels.
    pairs = []
    for what, index in (("files", 0), ("levels", 1)):
        groups = {}
        for key in peaks:
            rest = tuple(v for i, v in enumerate(key) if i != index)
            groups.setdefault(rest, []).append(key)
        for keys in groups.values():
            keys.sort(key=lambda k: k[index])
            if len(keys) >= 2:
                pairs.append((what, keys[0], keys[-1]))
    for what, lo_key, hi_key in pairs:
        lo, hi = peaks[lo_key], peaks[hi_key]
        spread = (hi - lo) / lo
        v = "met" if abs(spread) <= PEAK_SPREAD else "MISSED by %.1f points" % (100 * (abs(spread) - PEAK_SPREAD))
        print("  growth over %s %s -> %s: %+.1f%%   within 5%% %s" % (what, lo_key, hi_key, 100 * spread, v))
        if v != "met":
            missed.append("case w growth over %s: %+.1f%% (limit 5%%)" % (what, 100 * spread))
    print()
    return missed


def record_memory(results):
    """Case k's peaks: 4 MiB and what the record of the one directory needs
    in memory (the file as read, a hash slot of 4 bytes for every place of a
    table at least twice the names, and 5 bytes of place and marks per name).
    """
    path = os.path.join(results, "casek.mem")
    if not os.path.exists(path):
        return []
    peak = 0
    for line in open(path):
        files, kib, record = (int(x) for x in line.split())
        peak = max(peak, kib)
    slots = 64
    while slots < 2 * files:
        slots *= 2
    need = record + 4 * slots + 5 * files
    limit = PEAK_LIMIT_KIB + need / 1024
    print("Case k: peak memory of tarnis -a -q -k, no change, %d names in one directory" % files)
    v = "met" if peak <= limit else "MISSED by %.2f MiB" % ((peak - limit) / 1024)
    print("  record %d bytes (%.1f per name), needs %.2f MiB in memory" % (record, record / files, need / 1048576))
    print("  peak %8.2f MiB   <= 4 MiB + %.2f MiB %s" % (peak / 1024, need / 1048576, v))
    print()
    return [] if v == "met" else ["case k peak: %.2f MiB > %.2f MiB" % (peak / 1024, limit / 1024)]


def counted_cases(results, case):
    """Keys of a case timed per count ("6-1000-nochange" ...), by count, no
    change first."""
    keys = []
    for f in os.listdir(results):
        m = re.fullmatch(r"case%s-(\d+)-(nochange|change)\.json" % case, f)
        if m:
            keys.append((int(m.group(1)), m.group(2) == "change", "%s-%s-%s" % ((case,) + m.groups())))
    return [k[2] for k in sorted(keys)]


def per_file_growth(results, case):
    """Tarnis's median per file without change, from the smallest count to
    the largest: it must not grow."""
    per_file = {}
    for key in counted_cases(results, case):
        count, kind = key.split("-")[1:]
        if kind != "nochange":
            continue
        with open(os.path.join(results, "case%s.json" % key)) as f:
            runs = json.load(f)["results"]
        tarnis = next((r["median"] for r in runs if r["command"].startswith("tarnis")), None)
        if tarnis is not None:
            per_file[int(count)] = tarnis / int(count)
    if len(per_file) < 2:
        return []
    lo, hi = min(per_file), max(per_file)
    v = "met" if per_file[hi] <= per_file[lo] else "MISSED"
    print("Case %s: tarnis per file without change, %d -> %d files: %.1f -> %.1f us   not growing %s"
          % (case, lo, hi, per_file[lo] * 1e6, per_file[hi] * 1e6, v))
    print()
    return [] if v == "met" else ["case %s per file: %.1f us at %d > %.1f us at %d"
                                  % (case, per_file[hi] * 1e6, hi, per_file[lo] * 1e6, lo)]


def main():
    results = sys.argv[1]
    missed = []
    for case in "1234":
        missed += timing_case(results, case)
    missed += memory_case(results)
    for counted in "67":
        for case in counted_cases(results, counted):
            missed += timing_case(results, case)
    for case in ("w-nochange", "w-change"):
        missed += timing_case(results, case)
    missed += tree_memory(results)
    missed += per_file_growth(results, "7")
    missed += timing_case(results, "k")
    missed += timing_case(results, "k2")
    missed += record_memory(results)
    if missed:
        print("Goals missed:")
        for m in missed:
            print("  " + m)
    else:
        print("All goals measured here were met.")


if __name__ == "__main__":
    main()
