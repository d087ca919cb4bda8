"""Scenarios on proofs that fail and on the session's end."""
import json

import common
from common import admitted, check, ended_on_host
from harness import PIN

WRONG = "Wrong PIN or password"
LOCKED = "Too many wrong codes. Try again in a few minutes."


def refused_auth(v):
    r = v.of_type("AuthResult")
    return bool(r) and r[-1]["payload"] == {"ok": False, "reason": WRONG}


async def refusals():
    """Wrong codes, a second AuthStart, a viewer that never proves, a changed fingerprint:
    no Hello, no video; the weights add up until codes are locked out."""
    desk = await common.started_desk()
    try:
        # 1: a wrong PIN.
        v = await admitted(desk, "pin", "wrong1")
        await v.wait_control("AuthResult")
        check("wrong code: AuthResult false with its reason", refused_auth(v), v.control)
        check("wrong code: the viewer saw the host's MAC fail", v.auth_error == WRONG,
              v.auth_error)
        await v.close()
        await ended_on_host(desk, v)
        check("wrong code: no Hello, no video", not v.of_type("Hello") and v.peer.frames == 0,
              (v.control, v.peer.frames))

        # 2: a second AuthStart in the same session (the right PIN both times).
        v = await admitted(desk, "pin", PIN, auto_auth=False, confirm_anyway=False)
        await v.wait_channel("control")
        v.start_auth()
        v.start_auth()
        await v.wait_control("AuthResult")
        check("second AuthStart: AuthResult false", refused_auth(v), v.control)
        await v.close()
        await ended_on_host(desk, v)
        check("second AuthStart: no Hello, no video",
              not v.of_type("Hello") and v.peer.frames == 0)

        # 3: a viewer that connects and never proves.
        v = await admitted(desk, "pin", PIN, auto_auth=False)
        m = await ended_on_host(desk, v, "Viewer never proved its code")
        check("never proved: ended with its reason", bool(m))
        end = await v.wait_signal("EndSession")
        check("never proved: the viewer is told", end["payload"].get("reason") ==
              "Viewer never proved its code", end)
        await v.close()

        # 4: the viewer's fingerprint changed in the answer: the session is never proved.
        def other_fingerprint(sdp):
            out = []
            for line in sdp.split("\r\n"):
                if line.startswith("a=fingerprint:"):
                    algo, value = line[len("a=fingerprint:"):].split()
                    value = ("00" if value[:2] != "00" else "11") + value[2:]
                    line = f"a=fingerprint:{algo} {value}"
                out.append(line)
            return "\r\n".join(out)
        v = await admitted(desk, "pin", PIN, answer_filter=other_fingerprint)
        m = await ended_on_host(desk, v)
        check("changed fingerprint: never proved", not any(
            r["payload"].get("ok") for r in v.of_type("AuthResult")) and
            not v.of_type("Hello"), (m.group(0), v.control))
        await v.close()

        # The weights so far: 4 (wrong code), 4 (second AuthStart), 1 (never started the
        # exchange, and not ended by the host), 1 (the changed fingerprint fails DTLS, so no
        # exchange starts): 10. Each further wrong code adds 4: two more are let through (18),
        # the third brings the sum to 22.
        for n in range(3):
            v = await admitted(desk, "pin", f"wrong{n + 2}")
            check(f"wrong code {n + 2} admitted", v.response().get("accepted") is True,
                  v.response())
            await v.wait_control("AuthResult")
            await v.close()
            await ended_on_host(desk, v)
        # Now past 20: codes are refused, prompts are not.
        v = await admitted(desk, "pin", PIN)
        check("past a weight of 20 a code is refused",
              v.response() == {"viewer_id": v.response().get("viewer_id"), "accepted": False,
                               "reason": LOCKED}, v.response())
        await v.close()
        v = await admitted(desk, "prompt")
        check("a prompt still passes", v.response().get("accepted") is True, v.response())
        await v.wait_control("Hello")
        await v.close()
    finally:
        await desk.stop()


async def ending():
    """StopSession or EndSession from the viewer, and the host's own stop: everyone is told,
    and nothing of the session outlives it."""
    desk = await common.started_desk()
    try:
        # A first session, so that pools the process keeps are there for the baseline.
        v = await admitted(desk, "pin", PIN)
        await v.wait_frames(5)
        await v.close()
        await ended_on_host(desk, v)
        await common.wake_signal_loops(desk)
        baseline = await common.stable_resources(desk)
        print("baseline descriptors:", common.host_fds(desk), flush=True)

        v = await admitted(desk, "pin", PIN)
        await v.wait_frames(5)
        during = common.host_resources(desk)
        v.send_control({"type": "StopSession"})
        m = await ended_on_host(desk, v, "(.*)$")
        check("StopSession: the host ends with Viewer disconnected",
              m.group(1) == "Viewer disconnected", m.group(0))
        await v.wait_control("StopSession")
        end = await v.wait_signal("EndSession")
        check("StopSession: the viewer gets StopSession and EndSession",
              end["payload"].get("reason") == "Viewer disconnected", end)
        # Its signaling connection is the viewer's to close; what stays after that was the
        # session's.
        await v.close()
        left = await common.settles_to(desk, baseline)
        check("StopSession: no thread or socket outlives the session", left <= baseline,
              (baseline, during, left, common.host_fds(desk)))

        v = await admitted(desk, "pin", PIN)
        await v.wait_frames(5)
        await v.ws.send(json.dumps({"type": "EndSession", "payload": {
            "target_id": v.host_client_id, "reason": "Viewer closed the window"}}))
        m = await ended_on_host(desk, v, "(.*)$")
        check("EndSession from the viewer ends the session", bool(m.group(1)), m.group(0))
        await v.close()
        left = await common.settles_to(desk, baseline)
        check("EndSession: no thread or socket outlives the session", left <= baseline,
              (baseline, left, common.host_fds(desk)))

        # The host stops sharing: the viewer gets EndSession with the reason, and StopSession.
        v = await admitted(desk, "pin", PIN)
        await v.wait_frames(5)
        code = await desk.host.stop(quit_text="quit\n", timeout=30)
        end = await v.wait_signal("EndSession")
        check("host stops: EndSession Host stopped sharing",
              end["payload"].get("reason") == "Host stopped sharing", end)
        try:
            await v.wait_control("StopSession", timeout=10)
        except AssertionError:
            pass
        check("host stops: StopSession on control", bool(v.of_type("StopSession")), v.control)
        check("host stops: the program exits 0", code == 0, code)
        await v.close()
    finally:
        await desk.stop()


GROUPS = {"refusals": refusals, "ending": ending}
