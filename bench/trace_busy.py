#!/usr/bin/env python3
# How busy each thread was in the last call of a trace: its stretches of work
# summed over the call, when it began, and how long it waited at the end.
#   python3 bench/trace_busy.py TRACE.json
import json, sys, collections
d = json.load(open(sys.argv[1]))
ev = [e for e in d["traceEvents"] if e.get("ph") == "X"]
names = {}
for e in d["traceEvents"]:
    if e.get("ph") == "M" and e.get("name") == "thread_name":
        names[e["tid"]] = e["args"]["name"]
call = [e for e in ev if e["name"] in ("parallel_for", "parallel_for_each", "parallel_invoke")][-1]
c0, c1 = call["ts"], call["ts"] + call["dur"]
per = collections.defaultdict(list)
for e in ev:
    if e is call or e["name"] in ("serial run", "parallel run", "waiting for the other threads"):
        continue
    if e["ts"] >= c0 - 1 and e["ts"] + e["dur"] <= c1 + 1:
        per[e["tid"]].append(e)
W = call["dur"]
tot = 0
rows = []
for tid, es in per.items():
    busy = sum(e["dur"] for e in es)
    first = min(e["ts"] for e in es) - c0
    last = c1 - max(e["ts"] + e["dur"] for e in es)
    longest = max(e["dur"] for e in es)
    tot += busy
    rows.append((names.get(tid, tid), busy / 1000, first / 1000, last / 1000, longest / 1000, len(es)))
print(f"call {W/1000:.2f} ms, threads {len(per)}, busy sum / call = {tot/W:.2f} cores")
for r in sorted(rows, key=lambda r: str(r[0])):
    print("%-28s busy %7.2f  starts +%6.2f  idle tail %6.2f  longest stretch %6.2f  stretches %d" % r)
