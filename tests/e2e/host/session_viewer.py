"""One viewer (aiortc, with the key exchange) through a host's whole session: prints a line at
each step it reaches, so the host's side can be checked between them, and ends after the host
ended the session or when stdin ends.

    session_viewer.py <ws-url> <target-id> <auth-kind> <secret>

Lines: "RESPONSE accepted" or "RESPONSE <reason>", "ANSWERED", "PROVED <True|False>",
"STOP", "END <reason>", "FAILED <why>".
"""
import asyncio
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


async def session(url, target, kind, secret):
    v = viewer.Viewer(url, target, auth_kind=kind, secret=secret, caller_name="Full Path")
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
        await v.wait_control("StopSession")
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
    work = asyncio.ensure_future(session(url, target, kind, secret))
    stdin_closed = asyncio.ensure_future(
        asyncio.get_running_loop().run_in_executor(None, sys.stdin.read))
    await asyncio.wait([work, stdin_closed], return_when=asyncio.FIRST_COMPLETED)
    if not work.done():
        work.cancel()
    say("DONE")
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
