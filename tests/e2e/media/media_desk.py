"""What the picture scenarios share: the desk they start, the host's log lines and a wait
that fails naming its step."""
import asyncio
import re
import subprocess
import time

import common
import harness

WIDTH, HEIGHT = 1280, 720
KEYFRAME_REPORT = (r"Keyframes for viewer-\d+: the viewer asked for (\d+) \((\d+) by RTCP, "
                   r"(\d+) on the control channel\), (\d+) forced for it; (\d+) forced after "
                   r"frames were dropped")


class StepTimeout(AssertionError):
    pass


async def until(step, seconds, probe, interval=0.25, detail=None):
    """Polls `probe` (a coroutine function) until it returns something true; fails naming
    `step`, with `detail()` when given, once `seconds` have passed."""
    end = time.monotonic() + seconds
    while True:
        got = await probe()
        if got:
            return got
        if time.monotonic() > end:
            raise StepTimeout(f"step '{step}' did not finish within {seconds} s" +
                              (f"; {detail()}" if detail else ""))
        await asyncio.sleep(interval)


async def until_progress(step, idle_seconds, probe, progress, interval=0.25, detail=None):
    """Polls `probe` until it returns something true, for as long as `progress()` (a
    measure of the work done, such as records received) keeps changing: fails naming
    `step` once `idle_seconds` pass without a change."""
    last, moved = progress(), time.monotonic()
    while True:
        got = await probe()
        if got:
            return got
        now = progress()
        if now != last:
            last, moved = now, time.monotonic()
        elif time.monotonic() - moved > idle_seconds:
            raise StepTimeout(f"step '{step}' made no progress for {idle_seconds} s" +
                              (f"; {detail()}" if detail else ""))
        await asyncio.sleep(interval)


async def within(step, seconds, awaitable):
    """Awaits `awaitable`; fails naming `step` once `seconds` have passed."""
    try:
        return await asyncio.wait_for(awaitable, seconds)
    except asyncio.TimeoutError:
        raise StepTimeout(f"step '{step}' did not finish within {seconds} s") from None


async def start_desk(*pattern_args, log=None):
    """Xvfb at WIDTH x HEIGHT, the pattern window and the host program (with QUORVANE_LOG
    `log` when given). Xvfb puts the pointer at the centre; a viewer that does not draw it
    gets the arrow painted there, so it is parked in a corner. The caller stops the desk."""
    desk = harness.Desk(common.TOOLS)
    await desk.start_xvfb(f"{WIDTH}x{HEIGHT}x24")
    try:
        await desk.start_pattern(*pattern_args)
        subprocess.run(["xdotool", "mousemove", str(WIDTH - 4), str(HEIGHT - 4)],
                       env=desk.env(), check=True)
        # A loaded machine has taken over a minute for the debug host to register.
        await desk.start_host(extra_env={"QUORVANE_LOG": log} if log else None,
                              register_wait=120)
    except BaseException:
        await desk.stop()
        raise
    return desk


def host_log(desk):
    """Everything the host program logged so far."""
    return desk.host_stderr() + "\n".join(line for line in desk.host.lines if line)


def keyframe_reports(desk):
    """(asked, by RTCP, on the control channel, forced for it, forced after drops) of each
    keyframe report the host logged so far."""
    return [tuple(int(n) for n in m) for m in re.findall(KEYFRAME_REPORT, host_log(desk))]
