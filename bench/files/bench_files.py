"""make bench BENCH=files: our host's file service against the headless Chromium viewer of the
end-to-end tests, inside a network namespace of its own: a file of BENCH_FILES_MIB MiB (1,024
by default) down and up, alone and four at once, with file payload MB/s, CPU ms per MB of the
host and of the browser, and the host's peak RSS. Each transfer runs whole inside the viewer's
page, as a web viewer's would, so that what is measured is the browser's own work and not the
test's pipe to it: a download is checked there byte for byte as it comes, an upload afterwards
by the SHA-256 of the file it wrote (outside the timed part). Beside them in the same run
Chromium's raw data-channel rate between two browser processes and scp of the same file through
a loopback sshd (for reference, with no goal). Prints the table, then the goal lines.

    bench_files.py <host program>
"""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "files"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "tunnel"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tunnel"))
os.environ["TQ_HOST_PROGRAM"] = sys.argv[1]

import files_scenarios as fs  # noqa: E402
import tunnel_scenarios as ts  # noqa: E402
from anchors import chromium_raw, cpu_seconds, goal  # noqa: E402
from files_viewer import sha256_of, write_random  # noqa: E402

MIB = 1 << 20
SIZE_MIB = int(os.environ.get("BENCH_FILES_MIB", "1024"))
TIMEOUT = 3600


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return None


def reported(reports, good):
    """Whether every page report is `good`; prints them when one is not."""
    ok = all(good(r) for r in reports)
    if not ok:
        print(f"transfers failed: {reports}", flush=True)
    return ok


async def timed(v, desk, work):
    """Runs `work`; what it returned, its seconds, and the CPU seconds of the host and of the
    browser."""
    ends = {"host": desk.host.proc.pid, "browser": v.peer.proc.pid}
    before = {k: cpu_seconds(p) for k, p in ends.items()}
    start = time.perf_counter()
    result = await work()
    seconds = time.perf_counter() - start
    cpu = {k: cpu_seconds(p) - before[k] for k, p in ends.items()}
    return result, seconds, cpu


async def main():
    desk = await fs.desk_with_tree()
    folder = tempfile.mkdtemp(prefix="tq-bench-files-")
    sshd = None
    v = None
    rows = {}
    try:
        docs = f"{desk.dir}/Documents"
        source = f"{docs}/bench.bin"
        size = SIZE_MIB * MIB
        block = write_random(source, size)
        want = sha256_of(source)
        v = await fs.admitted_files(desk, "chromium")

        # Each returns what checks its transfers once the clock has stopped.
        async def downloads(n):
            rs = await asyncio.gather(*(v.download_in_page(f"down-{n}-{i}", source, block, size,
                                                           timeout=TIMEOUT) for i in range(n)))
            return lambda: reported(rs, lambda r: r["complete"] and r["intact"])

        async def uploads(n):
            targets = [f"{docs}/up-{n}-{i}.bin" for i in range(n)]
            rs = await asyncio.gather(*(v.upload_in_page(f"up-{n}-{i}", t, block, size,
                                                         timeout=TIMEOUT)
                                        for i, t in enumerate(targets)))

            def written():
                ok = reported(rs, lambda r: r["complete"]) and \
                    all(sha256_of(t) == want for t in targets)
                for t in targets:
                    if os.path.exists(t):
                        os.remove(t)
                return ok
            return written

        for name, work in (("download", lambda: downloads(1)), ("upload", lambda: uploads(1)),
                           ("download x4", lambda: downloads(4)),
                           ("upload x4", lambda: uploads(4))):
            verify, seconds, cpu = await timed(v, desk, work)
            ok = verify()
            count = 4 if name.endswith("x4") else 1
            mb = count * SIZE_MIB * MIB / 1e6
            rows[name] = (mb / seconds if ok else None, cpu["host"] / mb * 1000,
                          cpu["browser"] / mb * 1000)
            print(f"measured {name}: intact {ok}, {seconds:.1f} s, {rows[name]}", flush=True)
        rss = peak_rss_mb(desk.host.proc.pid)
        await v.close()
        v = None

        loop = asyncio.get_running_loop()
        # The median of three runs, as the tunnel bench takes it: one run moves with the
        # machine's load by half its rate.
        raw_rate, raw_cpu = await loop.run_in_executor(None, chromium_raw, SIZE_MIB, 3)
        rows["chromium data channel"] = (raw_rate, None, raw_cpu)

        sshd = ts.start_sshd(folder)
        scp_rate = None
        if sshd and await ts.wait_port_up(sshd[1]):
            copy = os.path.join(folder, "copy.bin")
            argv = ["scp"] + sshd[2][1:] + ["-P", str(sshd[1]), f"root@127.0.0.1:{source}", copy]
            start = time.perf_counter()
            done = await loop.run_in_executor(
                None, lambda: subprocess.run(argv, capture_output=True, timeout=TIMEOUT))
            seconds = time.perf_counter() - start
            if done.returncode == 0 and sha256_of(copy) == want:
                scp_rate = SIZE_MIB * MIB / 1e6 / seconds
            else:
                print(f"scp failed: {done.returncode} {done.stderr[-300:]!r}", flush=True)
        rows["scp"] = (scp_rate, None, None)

        print(f"{SIZE_MIB} MiB per transfer; host peak RSS {rss:.0f} MB")
        print(f"{'path':<24}{'MB/s':>10}{'host CPU ms/MB':>16}{'browser CPU ms/MB':>19}")
        f = lambda x: "n/a" if x is None else f"{x:.1f}"
        for name, (rate, host_cpu, browser_cpu) in rows.items():
            print(f"{name:<24}{f(rate):>10}{f(host_cpu):>16}{f(browser_cpu):>19}")
        if not sshd:
            print("scp left out: sshd needs a namespace made by the machine's root")
        goal("download_rate", rows["download"][0], raw_rate, "MB/s", ">=", 1.0)
        goal("upload_rate", rows["upload"][0], raw_rate, "MB/s", ">=", 1.0)
        # Ours: the host and the browser that views through it; the anchor: both browsers.
        ours_cpu = rows["download"][1] + rows["download"][2]
        goal("cpu_per_mb", ours_cpu, raw_cpu, "ms/MB", "<=", 1.0)
    finally:
        if v:
            await v.close()
        if sshd:
            sshd[0].terminate()
            sshd[0].wait()
        shutil.rmtree(folder, ignore_errors=True)
        await desk.stop()


if __name__ == "__main__":
    asyncio.run(main())
