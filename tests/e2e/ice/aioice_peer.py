"""An aioice peer for the ICE agent's end-to-end test.

Prints one JSON line with its credentials and candidates, connects to the candidate given on
the command line, exchanges one datagram each way, lingers, closes, and reports each step on
stdout.
"""
import argparse
import asyncio
import json
import sys

import aioice
import aioice.ice

# aioice leaves loopback out of its host candidates; this test runs on loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: ["127.0.0.1"]


def say(text):
    print(text, flush=True)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--controlling", type=int, required=True)
    parser.add_argument("--ufrag", required=True)
    parser.add_argument("--pwd", required=True)
    parser.add_argument("--candidate", required=True)
    parser.add_argument("--linger", type=float, default=1.0)
    args = parser.parse_args()

    conn = aioice.Connection(ice_controlling=bool(args.controlling), components=1,
                             use_ipv6=False)
    await conn.gather_candidates()
    say(json.dumps({"ufrag": conn.local_username, "pwd": conn.local_password,
                    "candidates": [c.to_sdp() for c in conn.local_candidates]}))
    conn.remote_username = args.ufrag
    conn.remote_password = args.pwd
    await conn.add_remote_candidate(aioice.Candidate.from_sdp(args.candidate))
    await conn.add_remote_candidate(None)
    try:
        await asyncio.wait_for(conn.connect(), 20)
    except Exception as exc:  # reported to the test, which fails with it
        say("failed " + repr(exc))
        return 1
    say("connected controlling=%d" % int(conn.ice_controlling))
    await conn.send(b"hello from aioice")
    data = await asyncio.wait_for(conn.recv(), 10)
    say("received " + data.decode())
    await asyncio.sleep(args.linger)
    await conn.close()
    say("closed")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
