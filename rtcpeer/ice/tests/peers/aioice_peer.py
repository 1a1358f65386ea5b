#!/usr/bin/python3
"""A controlled ICE agent (aioice) for our side to connect to:

  aioice_peer.py OUR_UFRAG OUR_PWD OUR_PORT

Prints "LOCAL ufrag pwd host port" once its candidate is gathered, then
checks the pair with our side and prints "CONNECTED" when our side has
nominated it. Stays on loopback: aioice would gather every address but
loopback, so it is told to use 127.0.0.1.
"""
import asyncio
import sys

import aioice
from aioice import ice

ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


async def main(our_ufrag, our_pwd, our_port):
    conn = aioice.Connection(ice_controlling=False, components=1, use_ipv6=False)
    await conn.gather_candidates()
    local = conn.local_candidates[0]
    print("LOCAL", conn.local_username, conn.local_password, local.host, local.port, flush=True)
    conn.remote_username = our_ufrag
    conn.remote_password = our_pwd
    await conn.add_remote_candidate(aioice.Candidate(
        foundation="1", component=1, transport="udp", priority=1694498815,
        host="127.0.0.1", port=int(our_port), type="host"))
    await conn.add_remote_candidate(None)
    try:
        await asyncio.wait_for(conn.connect(), 20)
    except Exception as e:  # noqa: BLE001 - reported to the test
        print("FAILED", repr(e), flush=True)
        return 1
    print("CONNECTED", flush=True)
    # Keep answering our side's checks for a moment.
    await asyncio.sleep(1.5)
    await conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main(*sys.argv[1:4])))
