"""make bench BENCH=tunnel: our tunnel beside `ssh -L` (default cipher and aes128-gcm) and
direct TCP, in one run inside a network namespace of its own: iperf3 with one and four
streams, CPU per MB of each path's two ends (the tunnel's host and viewer, ssh and sshd), and
the 1-byte round trip (p50, p99) over 10,000 rounds with TCP_NODELAY; beside them Chromium's
raw data-channel rate between two browser processes. Prints the table, then the goal lines.

    bench_tunnel.py <host program> <tunnel_probe> [--profile <folder>]

With --profile, `perf record -g` samples the tunnel's two ends during its iperf3 and round-trip
runs, into <folder>/{host,viewer}-{rate,rtt}.data.
"""
import asyncio
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "tunnel"))
os.environ["TQ_HOST_PROGRAM"] = sys.argv[1]
os.environ["TQ_TUNNEL_PROBE"] = sys.argv[2]

import tunnel_scenarios as ts  # noqa: E402
from anchors import chromium_raw, cpu_seconds, goal  # noqa: E402

ROUNDS = 10000
SECONDS = 5
PROFILE = sys.argv[sys.argv.index("--profile") + 1] if "--profile" in sys.argv else None


def profiled(name, pids, what, *args):
    """what(*args), sampled by perf for the tunnel's ends when profiling."""
    if not PROFILE or name != "tunnel":
        return what(*args)
    os.makedirs(PROFILE, exist_ok=True)
    tag = "rate" if what is iperf else "rtt"
    perfs = [subprocess.Popen(["perf", "record", "-g", "-q", "-o",
                               os.path.join(PROFILE, f"{end}-{tag}.data"), "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for end, pid in zip(("host", "viewer"), pids)]
    try:
        return what(*args)
    finally:
        for p in perfs:
            p.send_signal(signal.SIGINT)
            p.wait(timeout=120)


def iperf(port, streams):
    try:
        out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(SECONDS),
                              "-P", str(streams), "-J"], capture_output=True, timeout=60).stdout
    except subprocess.TimeoutExpired:
        return None  # a stalled run is shown as n/a, not hidden
    try:
        end = json.loads(out)["end"]
        return end["sum_received"]["bytes"] / end["sum_received"]["seconds"] / 1e6
    except (ValueError, KeyError):
        return None


def round_trips(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(30)  # a stalled path ends the series instead of the run
    times = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        try:
            s.sendall(b"x")
            if not s.recv(1):
                break
        except OSError:
            break
        times.append((time.perf_counter() - t) * 1e6)
    s.close()
    times.sort()
    if not times:
        return None, None
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


async def main():
    desk = await ts.started_desk()
    svc = await ts.Services().start()
    folder = tempfile.mkdtemp(prefix="tq-bench-tunnel-")
    iperf_port = ts.free_port()
    iperf_server = subprocess.Popen(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(iperf_port)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sshd = ts.start_sshd(folder)
    await ts.wait_port_up(iperf_port)
    probe = ts.Probe(desk)
    ssh_forwards = []
    rows = {}
    try:
        local = {"iperf": ts.free_port(), "echo": ts.free_port()}
        forwards = [{"id": "iperf", "local_port": local["iperf"], "remote_host": "127.0.0.1",
                     "remote_port": iperf_port},
                    {"id": "echo", "local_port": local["echo"], "remote_host": "127.0.0.1",
                     "remote_port": svc.echo_port}]
        mark = len(desk.host.lines)
        await probe.start(forwards)
        await ts.accept_tunnel(desk, mark)
        m = await probe.outcome()
        if m.group(1) != "ready":
            print(f"the tunnel did not come up: {m.group(0)}")
            return
        paths = {"direct": (iperf_port, svc.echo_port), "tunnel": (local["iperf"], local["echo"])}
        if sshd:
            await ts.wait_port_up(sshd[1])
            for name, cipher in (("ssh -L", None), ("ssh -L aes128-gcm", "aes128-gcm@openssh.com")):
                ip, ep = ts.free_port(), ts.free_port()
                argv = sshd[2] + ["-p", str(sshd[1]), "-N", "-L", f"{ip}:127.0.0.1:{iperf_port}",
                                  "-L", f"{ep}:127.0.0.1:{svc.echo_port}", "root@127.0.0.1"]
                if cipher:
                    argv[1:1] = ["-c", cipher]
                ssh_forwards.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL))
                await ts.wait_port_up(ip)
                await ts.wait_port_up(ep)
                paths[name] = (ip, ep)
        # The processes that carry each path: the tunnel's two ends, or ssh and its sshd.
        ends = {"tunnel": [desk.host.proc.pid, probe.proc.proc.pid], "direct": []}
        for name, proc in zip(("ssh -L", "ssh -L aes128-gcm"), ssh_forwards):
            ends[name] = [proc.pid, sshd[0].pid]
        loop = asyncio.get_running_loop()
        for name, (ip, ep) in paths.items():
            before = sum(cpu_seconds(p) for p in ends[name])
            one = await loop.run_in_executor(None, profiled, name, ends[name], iperf, ip, 1)
            cpu = sum(cpu_seconds(p) for p in ends[name]) - before
            four = await loop.run_in_executor(None, iperf, ip, 4)
            p50, p99 = await loop.run_in_executor(None, profiled, name, ends[name], round_trips,
                                                  ep)
            per_mb = cpu / (one * SECONDS) * 1000 if ends[name] and one else None
            rows[name] = (one, four, per_mb, p50, p99)
            print(f"measured {name}: {rows[name]}", flush=True)
        raw_rate, raw_cpu = await loop.run_in_executor(None, chromium_raw, 256, 3)
        rows["chromium data channel"] = (raw_rate, None, raw_cpu, None, None)
        print(f"{'path':<20}{'1 stream MB/s':>15}{'4 streams MB/s':>16}{'CPU ms/MB':>11}"
              f"{'rtt p50 us':>12}{'rtt p99 us':>12}")
        for name, (one, four, per_mb, p50, p99) in rows.items():
            f = lambda v: "n/a" if v is None else f"{v:.1f}"
            print(f"{name:<20}{f(one):>15}{f(four):>16}{f(per_mb):>11}{f(p50):>12}{f(p99):>12}")
        if not sshd:
            print("ssh -L left out: sshd needs a namespace made by the machine's root")
        goal("tunnel_rate", rows["tunnel"][0], raw_rate, "MB/s", ">=", 1.5)
        ssh_aes = rows.get("ssh -L aes128-gcm")
        goal("tunnel_rtt_p50", rows["tunnel"][3], ssh_aes[3] if ssh_aes else None, "us", "<=",
             1.0)
    finally:
        for p in ssh_forwards + [iperf_server] + ([sshd[0]] if sshd else []):
            p.terminate()
            p.wait()
        await probe.stop()
        svc.close()
        await desk.stop()


if __name__ == "__main__":
    asyncio.run(main())
