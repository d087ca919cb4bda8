"""The anchor of make bench BENCH=ui-files: the files bench's client (the session tests' viewer
on headless Chromium's data channel, bench/files) for one session against the program as the
host: it connects with the PIN, waits until the host's person admits it, downloads the remote
file and uploads the local one, each checked by SHA-256, and prints one JSON line per step:

    {"step": "ready"}
    {"step": "down" | "up", "ok": bool, "seconds": s, "cpu": CPU seconds of this client's tree}

    anchor_client.py <signal URL> <device ID> <PIN> <remote file> <local file> <upload target>
"""
import asyncio
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "files"))
sys.path.insert(0, os.path.join(ROOT, "bench", "tunnel"))

from anchors import cpu_seconds  # noqa: E402
from files_viewer import FilesViewer, sha256_of  # noqa: E402

TIMEOUT = 3600


def say(**fields):
    print(json.dumps(fields), flush=True)


async def main():
    url, device_id, pin, remote, local, target = sys.argv[1:7]
    want = sha256_of(local)
    v = FilesViewer(url, device_id, auth_kind="pin", secret=pin, peer="chromium",
                    caller_name="Anchor Viewer")
    try:
        await v.connect()
        await v.wait_signal("ConnectionResponse", timeout=300)
        if not await v.proved(timeout=300):
            raise SystemExit(f"the host refused the PIN: {v.auth_error}")
        await v.wait_channel("files", timeout=120)
        await v.wait_files(("Roots",), timeout=120)
        say(step="ready")
        me = os.getpid()

        cpu0, t0 = cpu_seconds(me), time.perf_counter()
        tr = v.download("anchor-down", remote)
        await v.wait_transfer(tr, lambda t: t.ended, timeout=TIMEOUT)
        seconds, cpu = time.perf_counter() - t0, cpu_seconds(me) - cpu0
        say(step="down", ok=tr.complete and tr.sha.hexdigest() == want, seconds=seconds, cpu=cpu)

        cpu0, t0 = cpu_seconds(me), time.perf_counter()
        tr = await v.upload("anchor-up", target, local)
        seconds, cpu = time.perf_counter() - t0, cpu_seconds(me) - cpu0
        ok = tr.complete and os.path.exists(target) and sha256_of(target) == want
        say(step="up", ok=ok, seconds=seconds, cpu=cpu)
    finally:
        await v.close()


if __name__ == "__main__":
    asyncio.run(main())
