#!/usr/bin/env python3
"""Per-step table of a search from a verbose log (output/logs/all.log).

Reads the debug lines the searcher writes per step (library frame, candidate
pipeline, FDR, step time) and prints one row per optimisation step and one
for the final search:

    step  group     time_s  precursors  candidates  rt_tol_s  select_s  extract_s  fdr_s  fdr_rows

Usage: step_table.py all.log
"""
import re
import sys

STEP = re.compile(r"Running optimization iteration (\d+)")
PIPE = re.compile(r"Candidate pipeline over (\d+) precursors, rt tolerance ([\d.]+) s: "
                  r"selection ([\d.]+) s, extraction ([\d.]+) s")
CANDS = re.compile(r"Identified ([\d,]+) peak group candidates")
FDR = re.compile(r"FDR over (\d+) feature rows: ([\d.]+) s")
DONE = re.compile(r"Optimization step (\d+) \(([^)]*)\): ([\d.]+) s")
LIB = re.compile(r"Library frame of (\d+) precursors: ([\d.]+) s")
FINAL = re.compile(r"Starting peptide search with calibrated spectral library")
OPT_END = re.compile(r"Search parameter optimization complete")


def main(path):
    rows, cur = [], None
    final = {"step": "final", "group": "", "time_s": 0.0, "precursors": 0, "candidates": 0, "rt_tol_s": 0.0,
             "select_s": 0.0, "extract_s": 0.0, "fdr_s": 0.0, "fdr_rows": 0, "library_s": 0.0}
    in_final = False
    lib_pending = 0.0
    for line in open(path, errors="replace"):
        if m := STEP.search(line):
            cur = {"step": m.group(1), "group": "", "time_s": 0.0, "precursors": 0, "candidates": 0,
                   "rt_tol_s": 0.0, "select_s": 0.0, "extract_s": 0.0, "fdr_s": 0.0, "fdr_rows": 0,
                   "library_s": 0.0}
            rows.append(cur)
            continue
        if FINAL.search(line):
            in_final, cur = True, final
            continue
        target = final if in_final else cur
        if m := LIB.search(line):
            if target is not None:
                target["library_s"] += float(m.group(2))
            continue
        if target is None:
            continue
        if m := CANDS.search(line):
            target["candidates"] += int(m.group(1).replace(",", ""))
        elif m := PIPE.search(line):
            target["precursors"] += int(m.group(1))
            target["rt_tol_s"] = float(m.group(2))
            target["select_s"] += float(m.group(3))
            target["extract_s"] += float(m.group(4))
        elif m := FDR.search(line):
            target["fdr_rows"] = int(m.group(1))
            target["fdr_s"] += float(m.group(2))
        elif m := DONE.search(line):
            target["group"] = m.group(2)
            target["time_s"] = float(m.group(3))
    if in_final:
        final["time_s"] = final["select_s"] + final["extract_s"] + final["fdr_s"] + final["library_s"]
        rows.append(final)
    cols = ["step", "group", "time_s", "precursors", "candidates", "rt_tol_s", "select_s", "extract_s",
            "fdr_s", "fdr_rows", "library_s"]
    print("  ".join(f"{c:>10}" for c in cols))
    for r in rows:
        print("  ".join(f"{r[c]:>10.2f}" if isinstance(r[c], float) else f"{r[c]:>10}" for c in cols))
    opt = sum(r["time_s"] for r in rows if r["step"] != "final")
    fin = final["time_s"] if in_final else 0.0
    print(f"optimisation steps: {sum(1 for r in rows if r['step'] != 'final')}, {opt:.1f} s; final search {fin:.1f} s;"
          f" optimisation share of search {opt / max(opt + fin, 1e-9) * 100:.0f}%")


if __name__ == "__main__":
    main(sys.argv[1])
