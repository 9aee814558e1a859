# Summary of option2_steady_paired.sh / _hog.sh output: per mode and thread count, ours and the best peer (median of all runs,
# or with a second argument leaving out each process's first run), and the ratio of medians in each round.
#   python3 bench/steady_rounds_summary.py FILE [skipfirst]
import sys, statistics as st, collections
d = collections.defaultdict(list)      # (mode, count, name) -> runs (all rounds)
per_round = collections.defaultdict(list)  # (mode,count,name,round) -> runs
for line in open(sys.argv[1]):
    if '|' not in line: continue
    mode, rnd, name, rest = line.rstrip().split('|', 3)
    w = rest.split()
    try: count = int(w[0])
    except ValueError: continue
    runs = [float(x) for x in w[2:]]
    skip = 1 if len(sys.argv) > 2 else 0
    d[(mode, count, name)] += runs[skip:]
    per_round[(mode, count, name, rnd)] = st.median(runs[skip:])
modes = sorted({k[0] for k in d})
for mode in modes:
    for count in sorted({k[1] for k in d if k[0] == mode}):
        rows = {k[2]: v for k, v in d.items() if k[0] == mode and k[1] == count}
        med = {n: st.median(v) for n, v in rows.items()}
        peers = {n: m for n, m in med.items() if n != 'ours'}
        best = min(peers, key=peers.get)
        o = rows['ours']; b = rows[best]
        rounds = sorted({k[3] for k in per_round if k[0] == mode and k[1] == count})
        rr = []
        for r in rounds:
            bo = per_round.get((mode, count, 'ours', r))
            bps = [per_round[(mode, count, n, r)] for n in peers if (mode, count, n, r) in per_round]
            if bo is not None and bps: rr.append(bo / min(bps))
        print(f"{mode:5} {count:3} ours {med['ours']:.2f} ({min(o):.2f}-{max(o):.2f}) n={len(o)} | best {best} {med[best]:.2f} ({min(b):.2f}-{max(b):.2f}) | ratio {med['ours']/med[best]:.2f} | per-round ours/best-of-round {' '.join(f'{x:.2f}' for x in rr)} | others " + '; '.join(f"{n} {m:.2f}" for n, m in sorted(peers.items()) if n != best))
