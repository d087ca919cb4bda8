"""One viewer (aiortc or headless Chromium, with the key exchange) through a host's whole
session: prints a line at each step it reaches, so the host's side can be checked between them,
and ends after the session ended or when stdin ends.

    session_viewer.py <ws-url> <target-id> <auth-kind> <secret> [aiortc|chromium]

Lines out: "RESPONSE accepted" or "RESPONSE <reason>", "ANSWERED", "PROVED <True|False>",
"CALL <json>" for each call signal of the host, "STOP" (the host's StopSession),
"END <reason>", "FAILED <why>".
Lines in: "CALL <json>" sends a call signal on "control"; "STOP" ends the session from this side.
"""
import asyncio
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "session"))
import viewer  # noqa: E402


# The host may trickle a candidate before its offer reaches the viewer: the viewer keeps such
# candidates until it has the offer, as a browser viewer must.
_answer = viewer.AiortcPeer.answer
_add_candidate = viewer.AiortcPeer.add_candidate


async def _answer_then_early(self, *args, **kwargs):
    sdp = await _answer(self, *args, **kwargs)
    for early in getattr(self, "early_candidates", []):
        await _add_candidate(self, *early)
    self.early_candidates = []
    return sdp


async def _add_or_keep(self, candidate, sdp_mid, sdp_mline_index):
    if self.pc is None:
        self.early_candidates = getattr(self, "early_candidates", []) + [
            (candidate, sdp_mid, sdp_mline_index)]
        return
    await _add_candidate(self, candidate, sdp_mid, sdp_mline_index)


viewer.AiortcPeer.answer = _answer_then_early
viewer.AiortcPeer.add_candidate = _add_or_keep


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


# The session may run while the other side checks its steps: its end is waited for longer than
# any single step.
END_WAIT = 300.0


async def relay_call_signals(v):
    told = 0
    while True:
        try:
            await v.events.wait_for(lambda _: len(v.of_type("CallSignal")) > told,
                                    timeout=END_WAIT, what="a call signal")
        except viewer.Timeout:
            continue
        for m in v.of_type("CallSignal")[told:]:
            say("CALL", json.dumps((m.get("payload") or {}).get("data"), separators=(",", ":")))
        told = len(v.of_type("CallSignal"))


async def commands(v, stopped_here):
    """Acts on the lines of stdin until it ends."""
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        word, _, rest = line.strip().partition(" ")
        if word in ("CALL", "STOP"):
            await v.wait_channel("control", timeout=END_WAIT)
        if word == "CALL":
            v.send_control({"type": "CallSignal", "payload": {"data": json.loads(rest)}})
        elif word == "STOP":
            v.send_control({"type": "StopSession"})
            stopped_here.set()
            await v.events.poke()


async def session(v, kind, stopped_here):
    try:
        await v.connect()
        response = (await v.wait_signal("ConnectionResponse"))["payload"]
        say("RESPONSE", "accepted" if response.get("accepted") else response.get("reason"))
        if not response.get("accepted"):
            return
        # The reader answers an offer before it records it.
        await v.wait_signal("Offer")
        say("ANSWERED")
        if kind != "prompt":
            say("PROVED", await v.proved())
        ender = await v.events.wait_for(
            lambda _: "host" if v.of_type("StopSession") else stopped_here.is_set() and "viewer",
            timeout=END_WAIT, what="the session's end")
        if ender == "host":
            say("STOP")
        end = await v.wait_signal("EndSession")
        say("END", (end.get("payload") or {}).get("reason"))
    except AssertionError as e:
        reader = v._tasks[0] if v._tasks else None
        crash = reader.exception() if reader is not None and reader.done() else None
        say("FAILED", str(e).replace("\n", " ")[:300], "signals:",
            [m.get("type") for m in v.signals], "reader:", repr(crash)[:200])
    finally:
        await v.close()


async def main():
    url, target, kind, secret = sys.argv[1:5]
    peer = sys.argv[5] if len(sys.argv) > 5 else "aiortc"
    v = viewer.Viewer(url, target, auth_kind=kind, secret=secret, caller_name="Full Path",
                      peer=peer)
    stopped_here = asyncio.Event()
    work = asyncio.ensure_future(session(v, kind, stopped_here))
    relay = asyncio.ensure_future(relay_call_signals(v))
    stdin_closed = asyncio.ensure_future(commands(v, stopped_here))
    await asyncio.wait([work, stdin_closed], return_when=asyncio.FIRST_COMPLETED)
    relay.cancel()
    if not work.done():
        work.cancel()
    say("DONE")
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
