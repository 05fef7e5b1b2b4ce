#!/usr/bin/env python3
"""Samples the CPU time and resident memory of process trees until stopped (SIGTERM or SIGINT),
then prints one JSON object: {"cpu_seconds": ..., "rss_max_mb": ...}. CPU time counts every
process of the trees, those that ended meanwhile by their parents' reaped-children times.

usage: procstat.py PID [PID...]
"""
import json
import os
import signal
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def stat(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/statm") as f:
            rss = int(f.read().split()[1]) * PAGE
    except (OSError, IndexError, ValueError):
        return None
    # After the command: state is field 3; ppid 4; utime, stime, cutime, cstime 14..17.
    return {"ppid": int(fields[1]), "cpu": sum(int(x) for x in fields[11:15]) / TICK, "rss": rss}


def tree(roots):
    procs = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = stat(int(entry))
            if s:
                procs[int(entry)] = s
    members, todo = set(), [r for r in roots if r in procs]
    while todo:
        pid = todo.pop()
        members.add(pid)
        todo.extend(p for p, s in procs.items() if s["ppid"] == pid and p not in members)
    return {p: procs[p] for p in members}


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) >= 2 else 2
    roots = [int(a) for a in sys.argv[1:]]
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    first = tree(roots)
    start_cpu = sum(s["cpu"] for s in first.values())
    seen_cpu, rss_max = dict((p, s["cpu"]) for p, s in first.items()), 0
    while not stopping:
        now = tree(roots)
        for p, s in now.items():
            seen_cpu[p] = s["cpu"]
        rss_max = max(rss_max, sum(s["rss"] for s in now.values()))
        time.sleep(0.5)
    print(json.dumps({"cpu_seconds": round(sum(seen_cpu.values()) - start_cpu, 2),
                      "rss_max_mb": round(rss_max / 2**20, 1)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
