"""What the data-transfer benchmarks share: CPU time of a process tree, Chromium's raw
data-channel rate between two browser processes (the anchor of their goals), and the goal
line."""
import os
import resource
import statistics
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
PAIR = os.path.join(HERE, "..", "..", "tests", "e2e", "peer", "chromium", "pair.mjs")


def cpu_seconds(pid):
    """User and system time of a process and every living descendant of it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    total = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        tasks = []
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children = f.read().split()
        except OSError:
            continue
        total += sum(cpu_seconds(int(c)) for c in children)
    return total


def _pair(mib, rounds, timeout):
    """Rates (MB/s) of `rounds` runs of `mib` MiB through pair.mjs; None if it did not end."""
    try:
        out = subprocess.run(["/usr/bin/node", PAIR, str(mib), str(rounds)], capture_output=True,
                             text=True, timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        return None
    rates = [float(line.split()[1]) for line in out.splitlines() if line.startswith("rate ")]
    return rates if len(rates) == rounds else None


def chromium_raw(mib, rounds, seconds=8):
    """Chromium to Chromium over one data channel between two browser processes (16 KiB
    messages, bufferedAmount under 4 MiB): the median MB/s of `rounds` runs of at most `mib`
    MiB, and CPU ms per MB of the browsers, their launch included. A short first run sizes the
    measured ones to about `seconds` each: on a loaded machine Chromium's rate falls to a few
    MB/s, and a fixed size would outlast any timeout."""
    first = _pair(8, 1, 180)
    if not first or first[0] <= 0:
        return None, None
    mib = max(8, min(mib, int(first[0] * seconds / 1.048576)))
    expected = rounds * mib * 1.048576 / first[0]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    rates = _pair(mib, rounds, 120 + 4 * expected)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if not rates:
        return None, None
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    print(f"chromium data channel: {rounds} runs of {mib} MiB", flush=True)
    return statistics.median(rates), cpu / (mib * rounds * (1 << 20) / 1e6) * 1000


def goal(name, ours, anchor, unit, op, target):
    if ours is None or anchor is None or anchor == 0:
        print(f"goal {name}: ours {ours} {unit}, anchor {anchor} {unit}, ratio n/a "
              f"(target {op} {target}) FAIL")
        return
    r = ours / anchor
    ok = r >= target if op == ">=" else r <= target
    print(f"goal {name}: ours {ours:.2f} {unit}, anchor {anchor:.2f} {unit}, ratio {r:.2f} "
          f"(target {op} {target}) {'PASS' if ok else 'FAIL'}")
