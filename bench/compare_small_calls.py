#!/usr/bin/env python3
"""Two builds of ours side by side in a library user's small calls.

Each measurement is a fresh child of small_calls (--child), on a CPU set by
taskset; in every round the settings run in a shuffled order, so that both
builds and the peers meet the same stretch of a shared machine. Prints, per
row, each setting's median us per call over the rounds with its range, and
B over A.

  python3 bench/compare_small_calls.py BUILD_A BUILD_B [options]

BUILD_A, BUILD_B: release build directories (with bench/small_calls_O2 and
_O3). --rows takes scenario:size[:period] items (loop:10000, invoke:30000,
quiet:100000:10, shared:10000); shared rows start two processes of the same
setting at once on the same CPUs and pool both figures. --peers lists
runtime:setting:level items run from BUILD_B (default oneTBB's static and
affinity partitioners and OpenMP's static schedule, at -O3).
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time


def child(build, level, runtime, setting, scenario, size, period, cpus, env):
    exe = os.path.join(build, 'bench', 'small_calls_' + level)
    cmd = ['taskset', '-c', cpus, exe, '--child', runtime, setting, scenario, str(size)]
    if period:
        cmd.append(str(period))
    return cmd, dict(os.environ, **env)


def run_one(cmds, shared):
    procs = [subprocess.Popen(c, env=e, stdout=subprocess.PIPE, text=True)
             for c, e in (cmds * (2 if shared else 1))]
    out = []
    for p in procs:
        text, _ = p.communicate()
        if p.returncode != 0:
            sys.exit('child failed: %s' % ' '.join(cmds[0][0]))
        out.append([float(x) for x in text.split()])
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('a')
    ap.add_argument('b')
    ap.add_argument('--rows', default='loop:1000,loop:10000,loop:100000,loop:1000000')
    ap.add_argument('--sets', default='0-14,0-3')
    ap.add_argument('--rounds', type=int, default=3)
    ap.add_argument('--level', default='O3', help="ours' level")
    ap.add_argument('--peers', default='tbb:static:O3,tbb:affinity:O3,openmp:static:O3')
    ap.add_argument('--seed', type=int, default=int(time.time()))
    ap.add_argument('--variants', default='',
                    help='label=VAR=VALUE items: more runs of B with that environment')
    o = ap.parse_args()
    random.seed(o.seed)
    print('seed %d; A %s; B %s; %d rounds; %s' %
          (o.seed, o.a, o.b, o.rounds, open('/proc/loadavg').read().strip()))
    peers = [p.split(':') for p in o.peers.split(',') if p]
    for cpus in o.sets.split(','):
        for row in o.rows.split(','):
            parts = row.split(':')
            scenario, size = parts[0], int(parts[1])
            period = int(parts[2]) if len(parts) > 2 else 0
            shared = scenario == 'shared'
            kind = 'loop' if shared else scenario
            settings = [('A ours', o.a, o.level, 'ours', '-', {}),
                        ('B ours', o.b, o.level, 'ours', '-', {})]
            for item in [v for v in o.variants.split(',') if v]:
                label, assignment = item.split('=', 1)
                var, value = assignment.split('=', 1)
                settings.append(('B ' + label, o.b, o.level, 'ours', '-', {var: value}))
            for runtime, setting, level in peers:
                if kind == 'invoke':
                    setting = 'invoke' if runtime == 'tbb' else 'tasks'
                    if (runtime, setting) in [(s[3], s[4]) for s in settings]:
                        continue
                settings.append(('%s %s %s' % (runtime, setting, level), o.b, level,
                                 runtime, setting, {}))
            got = {s[0]: [] for s in settings}
            for _ in range(o.rounds):
                order = settings[:]
                random.shuffle(order)
                for name, build, level, runtime, setting, env in order:
                    cmd = child(build, level, runtime, setting, kind, size, period, cpus, env)
                    got[name] += [r[0] for r in run_one([cmd], shared)]
            print('\n%s, %s %d%s, CPUs %s, us per call: median (fastest-slowest) of %d' %
                  (time.strftime('%H:%M:%S'), scenario, size,
                   ' every %d ms' % period if period else '', cpus, len(got['A ours'])))
            for name, values in got.items():
                print('  %-24s %9.1f (%.1f-%.1f)' %
                      (name, statistics.median(values), min(values), max(values)))
            print('  B / A %.2f' % (statistics.median(got['B ours']) /
                                    statistics.median(got['A ours'])))
    print('\n%s' % open('/proc/loadavg').read().strip())


if __name__ == '__main__':
    main()
