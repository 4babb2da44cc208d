#!/usr/bin/env python3
"""Runs a command and measures the memory of each process of its tree.

    process_memory.py --log LOG [--all-log output/logs/all.log] -- COMMAND...

The command runs in a session of its own, its output to LOG. Every 0.25 s
each process of the session is sampled (/proc/<pid>/status: VmRSS, VmHWM)
and named by its role: the first process is the coordinator, a re-executed
worker process is named by its role argument ("karvost <flag> <role>").
At the end it prints the wall time, the command's exit status and per
process its peak resident memory (the kernel's high-water mark, read at
the last sample before the process ended) and its role.

With --all-log, the window between the aggregation worker's first and last
record in that log ("[Aggregation Worker]" records) is cut out of the samples: the
pool process whose resident memory grew most in the window ran the
aggregation, and its peak resident memory in the window (the sampled
VmRSS: its high-water mark may come from an earlier search) is printed
as the aggregation's.
"""
import argparse
import datetime
import os
import re
import subprocess
import sys
import time


def read_status(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM", "PPid"):
            fields[key] = int(value.split()[0])
    return fields


def read_cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def session_pids(sid):
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # Fields after the command name in parentheses: state ppid pgrp session ...
        rest = stat[stat.rfind(")") + 2:].split()
        if int(rest[3]) == sid:
            pids.append(int(entry))
    return pids


def role_of(pid, root, args):
    if pid == root:
        return "coordinator"
    if len(args) >= 3 and args[1].startswith("-"):
        return args[2]
    return " ".join(args[:3]) or "?"


def aggregation_window(all_log):
    """(first, last) time of the aggregation worker's records, as POSIX seconds."""
    stamps = []
    pattern = re.compile(r"^(\S+) \| \S+\s+\| \[Aggregation Worker\]")
    with open(all_log, errors="replace") as f:
        for line in f:
            m = pattern.match(line)
            if m:
                stamps.append(datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f%z").timestamp())
    return (stamps[0], stamps[-1]) if stamps else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--all-log")
    parser.add_argument("--interval", type=float, default=0.25)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    a = parser.parse_args()
    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    load_before = open("/proc/loadavg").read().split()[:3]
    start = time.time()
    with open(a.log, "wb") as log:
        proc = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    root = proc.pid
    peak_hwm, roles, samples = {}, {}, []  # samples: (time, pid, rss kB)
    while proc.poll() is None:
        now = time.time()
        for pid in session_pids(root):
            status = read_status(pid)
            if not status:
                continue
            if pid not in roles:
                roles[pid] = role_of(pid, root, read_cmdline(pid))
            peak_hwm[pid] = max(peak_hwm.get(pid, 0), status.get("VmHWM", 0))
            samples.append((now, pid, status.get("VmRSS", 0)))
        time.sleep(a.interval)
    wall = time.time() - start
    load_after = open("/proc/loadavg").read().split()[:3]
    print(f"exit {proc.returncode}, {wall:.1f} s wall (load {' '.join(load_before)} -> {' '.join(load_after)})")
    print("peak resident memory per process (MiB, high-water mark at its last sample):")
    for pid in sorted(peak_hwm, key=lambda p: (roles[p] != "coordinator", p)):
        print(f"  {pid:>8}  {peak_hwm[pid] / 1024:9.1f}  {roles[pid]}")
    if a.all_log and os.path.exists(a.all_log):
        window = aggregation_window(a.all_log)
        if window:
            first, last = window
            # A process that is ending reads as 0 kB: those samples are left out.
            inside = [(t, p, r) for t, p, r in samples if first <= t <= last + a.interval and r > 0]
            growth = {}
            for t, p, r in inside:
                lo, hi = growth.get(p, (r, r))
                growth[p] = (min(lo, r), max(hi, r))
            pool = {p: g for p, g in growth.items() if roles.get(p) != "coordinator"}
            if pool:
                pid = max(pool, key=lambda p: pool[p][1] - pool[p][0])
                print(f"aggregation: {last - first:.1f} s, in process {pid} ({roles[pid]}): peak resident "
                      f"{pool[pid][1] / 1024:.1f} MiB, at its start {pool[pid][0] / 1024:.1f} MiB")
            coordinator = growth.get(root)
            if coordinator:
                print(f"coordinator during aggregation: {coordinator[0] / 1024:.1f} to {coordinator[1] / 1024:.1f} MiB")
        else:
            print("aggregation: no aggregation records in", a.all_log)
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
