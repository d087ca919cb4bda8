"""Port tunnels end to end: `tunnel_scenarios.py <group>` runs tunnel_probe (the viewer's
`run_tunnel_client`) through the host program's embedded signaling server into a real host
session of kind "tunnel", forwarding to real services on the host's loopback, inside the
namespace run_in_netns.sh made. Prints PASS or FAIL per check; exits 1 on any failure.
"""
import asyncio
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "session"))

import common  # noqa: E402
import harness  # noqa: E402
from common import check  # noqa: E402
from harness import DEVICE_ID, PIN, SIGNAL_URL, Process  # noqa: E402
from viewer import Viewer  # noqa: E402

PROBE = os.environ.get("TQ_TUNNEL_PROBE")
MIB = 1 << 20
WAIT = 60.0


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def blob(size, seed):
    out = bytearray()
    h = hashlib.sha256(seed.encode()).digest()
    while len(out) < size:
        h = hashlib.sha256(h).digest()
        out += h * 64
    return bytes(out[:size])


class Services:
    """The host computer's services the tunnels reach: an echo service (answers until the
    client's end of stream, then closes), a talker (sends a blob and closes its sending side
    first, then reads to the end), and counters of connections that arrived."""

    def __init__(self):
        self.talked = []      # (bytes received, SHA-256) per talker connection, once ended
        self.accepted = {}    # name → connections
        self.servers = []
        self.talker_blob = blob(3 * MIB, "talker")

    async def start(self):
        self.echo_port = await self._serve("echo", self._echo, "127.0.0.1")
        self.talk_port = await self._serve("talk", self._talk, "127.0.0.1")
        # Anything that reaches these was connected although it must not be.
        self.trap_port = await self._serve("trap", self._drop, "0.0.0.0")
        await self._serve("trap6", self._drop, "::", self.trap_port)
        return self

    async def _serve(self, name, handler, address, port=0):
        self.accepted[name] = 0

        async def counted(r, w):
            self.accepted[name] += 1
            await handler(r, w)
        server = await asyncio.start_server(counted, address, port)
        self.servers.append(server)
        return server.sockets[0].getsockname()[1]

    async def _echo(self, r, w):
        try:
            while True:
                data = await r.read(65536)
                if not data:
                    break
                w.write(data)
                await w.drain()
        finally:
            w.close()

    async def _talk(self, r, w):
        w.write(self.talker_blob)
        await w.drain()
        w.write_eof()
        h, n = hashlib.sha256(), 0
        while True:
            data = await r.read(65536)
            if not data:
                break
            h.update(data)
            n += len(data)
        self.talked.append((n, h.hexdigest()))
        w.close()

    async def _drop(self, r, w):
        w.close()

    def close(self):
        for s in self.servers:
            s.close()


async def exchange(port, payload, shut_write=True, chunk=65536):
    """Sends `payload` to 127.0.0.1:`port` while reading; shuts the sending side after it and
    reads to the end. Returns what came back."""
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    async def send():
        for i in range(0, len(payload), chunk):
            w.write(payload[i:i + chunk])
            await w.drain()
        if shut_write:
            w.write_eof()
    sender = asyncio.ensure_future(send())
    got = bytearray()
    while True:
        data = await r.read(65536)
        if not data:
            break
        got += data
    await sender
    w.close()
    return bytes(got)


class Probe:
    def __init__(self, desk):
        self.desk = desk
        self.proc = None

    async def start(self, forwards, code=PIN, auth_kind=None, device_id=DEVICE_ID, wrapper=()):
        argv = [*wrapper, PROBE, "--signal-url", SIGNAL_URL, "--device-id", device_id,
                "--forwards", json.dumps(forwards)]
        if auth_kind:
            argv += ["--auth-kind", auth_kind]
        env = dict(os.environ, TQ_TUNNEL_CODE=code, QUORVANE_LOG="info", NO_COLOR="1",
                   ASAN_OPTIONS="handle_abort=0:detect_leaks=0")
        self.log = open(os.path.join(self.desk.dir, "probe-stderr.log"), "ab")
        self.proc = await Process("probe").start(argv, env=env, stderr=self.log)
        return self

    async def outcome(self, timeout=WAIT):
        try:
            return await self.proc.wait_line(r"^tunnel://(ready|failed)(?: (.*))?$",
                                             timeout=timeout)
        except AssertionError:
            self.log.flush()
            with open(self.log.name, "rb") as f:
                tail = f.read()[-int(os.environ.get("TQ_TAIL", "3000")):].decode("utf-8", "replace")
            print("probe output:", *self.proc.lines[-25:], "probe stderr:", tail, sep="\n")
            raise

    async def info(self):
        mark = len(self.proc.lines)
        self.proc.write("snapshot\n")
        m = await self.proc.wait_line(r"^tunnel://info (.*)$", start=mark)
        return json.loads(m.group(1))

    async def stop(self):
        if self.proc:
            await self.proc.stop(quit_text="")


def dump(desk, probe):
    """The last lines of both ends, for a failure's detail."""
    tail = lambda lines: [l for l in lines if l][-30:]
    print("host:", *tail(desk.host.lines if desk.host else []), sep="\n  ")
    if probe.proc:
        print("probe:", *tail(probe.proc.lines), sep="\n  ")


async def accept_tunnel(desk, mark):
    m = await desk.host.wait_line(r"^host://incoming (viewer-\d+): .* asks for tunnel", start=mark)
    desk.host.write(f"accept {m.group(1)}\n")
    return m.group(1)


async def started_desk():
    desk = harness.Desk({"host": common.TOOLS["host"]})
    await desk.start_xvfb()
    # Without the unattended password every request is asked about; "accept" on a tunnel
    # request grants tunneling.
    await desk.start_host(unattended=False)
    return desk


def start_sshd(folder):
    """sshd on 127.0.0.1 with throwaway keys; (process, port, ssh argv prefix) or None."""
    if os.environ.get("TQ_REAL_ROOT") != "1" or not os.access("/usr/sbin/sshd", os.X_OK):
        return None
    port = free_port()
    for name in ("host_key", "client_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                        os.path.join(folder, name)], check=True)
    shutil.copy(os.path.join(folder, "client_key.pub"), os.path.join(folder, "authorized_keys"))
    config = os.path.join(folder, "sshd_config")
    with open(config, "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {folder}/host_key\n"
                f"AuthorizedKeysFile {folder}/authorized_keys\nPidFile none\nStrictModes no\n"
                "UsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "PermitRootLogin prohibit-password\n"
                # scp speaks SFTP by default.
                "Subsystem sftp /usr/lib/openssh/sftp-server\n")
    os.makedirs("/run/sshd", exist_ok=True)
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                            stderr=open(os.path.join(folder, "sshd.log"), "wb"))
    ssh = ["ssh", "-i", f"{folder}/client_key", "-o", "StrictHostKeyChecking=no",
           "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
           "-o", "ConnectTimeout=20"]
    return proc, port, ssh


async def run_tool(argv, timeout=120):
    p = await asyncio.create_subprocess_exec(*argv, stdout=asyncio.subprocess.PIPE,
                                             stderr=asyncio.subprocess.PIPE,
                                             stdin=asyncio.subprocess.DEVNULL)
    try:
        out, err = await asyncio.wait_for(p.communicate(), timeout)
    except asyncio.TimeoutError:
        p.kill()
        out, err = await p.communicate()
    return p.returncode, out, err


async def wait_port_up(port, limit=20.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while loop.time() < end:
        try:
            _, w = await asyncio.open_connection("127.0.0.1", port)
            w.close()
            return True
        except OSError:
            await asyncio.sleep(0.1)
    return False


async def iperf_through(local_port):
    rc, out, err = await run_tool(["iperf3", "-c", "127.0.0.1", "-p", str(local_port),
                                   "-n", "24M", "-J"], timeout=180)
    try:
        got_bytes = json.loads(out)["end"]["sum_received"]["bytes"]
    except (ValueError, KeyError):
        got_bytes = None
    # iperf3 stops counting at its end of test, with part of the data still in flight in
    # the tunnel's buffers: the sender's count is the one to check.
    try:
        sent_bytes = json.loads(out)["end"]["sum_sent"]["bytes"]
    except (ValueError, KeyError):
        sent_bytes = None
    check("iperf3 moves its 24 MiB through the tunnel",
          rc == 0 and sent_bytes is not None and sent_bytes >= 24 * MIB and
          got_bytes is not None and got_bytes > 0,
          (rc, got_bytes, out[-600:], err[-300:]))


def start_web(folder, page):
    """A web server on the host's loopback serving `page` as /page.bin from `folder`: the
    process and its port."""
    with open(os.path.join(folder, "page.bin"), "wb") as f:
        f.write(page)
    port = free_port()
    web = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port), "--bind",
                            "127.0.0.1", "--directory", folder],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return web, port


async def services(volume=False):
    """curl, checked streams both ways, many at once, half-closes, ssh and iperf3 through one
    tunnel; refused destinations never connected; shutdown ends it on both sides."""
    desk = await started_desk()
    svc = await Services().start()
    folder = tempfile.mkdtemp(prefix="tq-tunnel-e2e-")
    web = sshd = iperf = None
    probe = Probe(desk)
    try:
        # The refused destinations get addresses here, so a connection would be seen.
        subprocess.run(["ip", "addr", "add", "169.254.169.254/32", "dev", "lo"], check=True)
        subprocess.run(["ip", "-6", "addr", "add", "fe80::1/64", "dev", "qv0"], check=True)
        page = blob(2 * MIB + 77, "page")
        web, web_port = start_web(folder, page)
        iperf_port = free_port()
        iperf = subprocess.Popen(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(iperf_port)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sshd = start_sshd(folder)
        await wait_port_up(web_port)
        await wait_port_up(iperf_port)

        local = {name: free_port() for name in
                 ("web", "echo", "talk", "iperf", "ssh", "meta", "any", "mcast", "ll6", "closed")}
        closed_port = free_port()
        forwards = [
            {"id": "web", "local_port": local["web"], "remote_host": "127.0.0.1",
             "remote_port": web_port},
            {"id": "echo", "local_port": local["echo"], "remote_host": "localhost",
             "remote_port": svc.echo_port},
            {"id": "talk", "local_port": local["talk"], "remote_host": "127.0.0.1",
             "remote_port": svc.talk_port},
            {"id": "iperf", "local_port": local["iperf"], "remote_host": "127.0.0.1",
             "remote_port": iperf_port},
            {"id": "ssh", "local_port": local["ssh"], "remote_host": "127.0.0.1",
             "remote_port": sshd[1] if sshd else closed_port},
            {"id": "meta", "local_port": local["meta"], "remote_host": "169.254.169.254",
             "remote_port": svc.trap_port},
            {"id": "any", "local_port": local["any"], "remote_host": "0.0.0.0",
             "remote_port": svc.trap_port},
            {"id": "mcast", "local_port": local["mcast"], "remote_host": "224.0.0.1",
             "remote_port": svc.trap_port},
            {"id": "ll6", "local_port": local["ll6"], "remote_host": "fe80::1",
             "remote_port": svc.trap_port},
            {"id": "closed", "local_port": local["closed"], "remote_host": "127.0.0.1",
             "remote_port": closed_port},
        ]
        mark = len(desk.host.lines)
        await probe.start(forwards)
        viewer_id = await accept_tunnel(desk, mark)
        m = await probe.outcome()
        if not check("tunnel set up through the host", m.group(1) == "ready", m.group(0)):
            return
        info = await probe.info()
        check("TunnelInfo: connected, its forwards, no error",
              info["state"] == "connected" and info["last_error"] is None and
              [f["id"] for f in info["forwards"]] == [f["id"] for f in forwards], info)

        rc, out, err = await run_tool(["curl", "-sS", "--max-time", "60",
                                       f"http://127.0.0.1:{local['web']}/page.bin"])
        check("curl through the tunnel gets the page whole",
              rc == 0 and hashlib.sha256(out).digest() == hashlib.sha256(page).digest(),
              (rc, len(out), err[-300:]))

        # Both ways at once; the client shuts its sending side and still reads the rest.
        stream = blob(16 * MIB + 5, "stream")
        back = await exchange(local["echo"], stream)
        check("a 16 MiB stream echoed through the tunnel, SHA-256 both ways",
              hashlib.sha256(back).digest() == hashlib.sha256(stream).digest(),
              (len(back), len(stream)))

        many = [blob(256 * 1024 + i, f"many-{i}") for i in range(24)]
        results = await asyncio.gather(*(exchange(local["echo"], b) for b in many))
        check("24 concurrent connections, each checked",
              all(a == b for a, b in zip(results, many)),
              [len(r) for r in results])

        # The service closes first; the client goes on sending, then ends.
        after = blob(2 * MIB + 3, "after")
        r, w = await asyncio.open_connection("127.0.0.1", local["talk"])
        got = bytearray()
        while len(got) < len(svc.talker_blob):
            data = await r.read(65536)
            if not data:
                break
            got += data
        end_seen = not await r.read(65536)
        for i in range(0, len(after), 65536):
            w.write(after[i:i + 65536])
            await w.drain()
        w.write_eof()
        await asyncio.sleep(0)
        loop = asyncio.get_running_loop()
        limit = loop.time() + WAIT
        while not svc.talked and loop.time() < limit:
            await asyncio.sleep(0.05)
        w.close()
        check("service closes first: the client reads it all and sees the end",
              bytes(got) == svc.talker_blob and end_seen, (len(got), end_seen))
        check("service closes first: what the client sent after arrives whole",
              svc.talked == [(len(after), hashlib.sha256(after).hexdigest())], svc.talked)

        if sshd:
            rc, out, err = await run_tool(sshd[2] + ["-p", str(local["ssh"]), "root@127.0.0.1",
                                                     "echo through the tunnel; uname -s"])
            check("ssh runs a command through the tunnel",
                  rc == 0 and out.decode() == "through the tunnel\nLinux\n", (rc, out, err))
        else:
            print("SKIP ssh: sshd needs a namespace made by the machine's root", flush=True)

        # Refused destinations: the host logs the refusal and closes the channel, and nothing
        # reaches the trap listening on every address (169.254.169.254 and fe80::1 are ours).
        for name, host in (("meta", "169.254.169.254"), ("any", "0.0.0.0"),
                           ("mcast", "224.0.0.1"), ("ll6", "fe80::1"),
                           ("closed", "127.0.0.1")):
            _, w = await asyncio.open_connection("127.0.0.1", local[name])
            w.write(b"hello")
            if name == "closed":
                line = f"Tunnel connect to 127.0.0.1:{closed_port} failed: "
            else:
                line = f"Tunnel to {host}:{svc.trap_port} refused: destination not allowed"
            await desk.host.wait_line(line)
            check(f"{host}: refused on the host with its WARN line",
                  bool(desk.host.matching(line)))
            w.close()
        check("nothing was connected to a refused destination",
              svc.accepted["trap"] == 0 and svc.accepted["trap6"] == 0, svc.accepted)

        if volume:
            await iperf_through(local["iperf"])

        limit = loop.time() + WAIT
        info = await probe.info()
        while info["active_connections"] and loop.time() < limit:
            await asyncio.sleep(0.1)
            info = await probe.info()
        check("active_connections back to 0, bytes counted both ways",
              info["active_connections"] == 0 and info["bytes_sent"] >= len(stream) and
              info["bytes_received"] >= len(stream), info)

        mark = len(desk.host.lines)
        probe.proc.write("shutdown\n")
        await probe.proc.wait_line("^tunnel://shut$")
        ended = await desk.host.wait_line(
            rf"^host://session-ended {viewer_id}\S*: (.*)$", start=mark)
        check("after shutdown the host ended the session: Tunnel closed by user",
              ended.group(1) == "Tunnel closed by user", ended.group(0))
        try:
            _, w = await asyncio.open_connection("127.0.0.1", local["echo"])
            w.close()
            refused = False
        except ConnectionRefusedError:
            refused = True
        check("after shutdown the local port refuses connections", refused)
        info = await probe.info()
        check("TunnelInfo after shutdown: disconnected", info["state"] == "disconnected", info)
    except Exception:
        dump(desk, probe)
        raise
    finally:
        if common.failures:
            dump(desk, probe)
        await probe.stop()
        for p in (web, iperf, sshd[0] if sshd else None):
            if p:
                p.terminate()
                p.wait()
        svc.close()
        shutil.rmtree(folder, ignore_errors=True)
        await desk.stop()


async def refusals():
    """The set-up's failure texts, and "tcp:" channels of sessions that may not tunnel."""
    desk = await started_desk()
    svc = await Services().start()
    try:
        fw = lambda port: [{"id": "echo", "local_port": port, "remote_host": "127.0.0.1",
                            "remote_port": svc.echo_port}]
        # A wrong PIN.
        probe = Probe(desk)
        mark = len(desk.host.lines)
        await probe.start(fw(free_port()), code="wrong9")
        await accept_tunnel(desk, mark)
        m = await probe.outcome()
        check("wrong PIN: the set-up fails with its text",
              m.group(1) == "failed" and m.group(2) == "Wrong PIN or password", m.group(0))
        await probe.stop()

        # The person at the host declines.
        probe = Probe(desk)
        mark = len(desk.host.lines)
        await probe.start(fw(free_port()))
        m = await desk.host.wait_line(r"^host://incoming (viewer-\d+): .* asks for tunnel",
                                      start=mark)
        desk.host.write(f"decline {m.group(1)}\n")
        m = await probe.outcome()
        check("declined: the set-up fails with the refusal's text",
              m.group(1) == "failed" and m.group(2) == "The host declined the connection",
              m.group(0))
        await probe.stop()

        # The local port is taken.
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        probe = Probe(desk)
        mark = len(desk.host.lines)
        await probe.start(fw(port))
        await accept_tunnel(desk, mark)
        m = await probe.outcome()
        check("port taken: the set-up fails naming the port",
              m.group(1) == "failed" and
              (m.group(2) or "").startswith(f"Cannot listen on 127.0.0.1:{port}: "), m.group(0))
        taken.close()
        await probe.stop()

        # A device that is not there: no answer.
        probe = Probe(desk)
        await probe.start(fw(free_port()), device_id="987654321")
        m = await probe.outcome(timeout=120)
        check("no such host: the set-up fails with the server's text",
              m.group(1) == "failed" and m.group(2) == "Device 987654321 is offline or not found",
              m.group(0))
        await probe.stop()

        # A desktop session that proved its code and may tunnel still may not open "tcp:".
        v = await admitted_viewer(desk, "desktop", "keyboard_mouse,tunneling", prove=True)
        await expect_tcp_refused(desk, svc, v, "a desktop session's")

        # A tunnel session that has not proved its code yet.
        v = await admitted_viewer(desk, "tunnel", None, prove=False)
        await v.wait_channel("control")
        await expect_tcp_refused(desk, svc, v, "an unproven viewer's")
    finally:
        svc.close()
        await desk.stop()


async def expect_tcp_refused(desk, svc, v, whose):
    """The viewer's "tcp:" channel is refused with the host's WARN line, nothing reaching the
    service; the viewer is closed afterwards."""
    mark = len(desk.host.lines)
    v.peer.open_channel(f"tcp:127.0.0.1:{svc.echo_port}")
    line = f"Tunnel request from {v.host_viewer_id} denied by permissions"
    await desk.host.wait_line(line, start=mark)
    check(f"{whose} tcp: channel is refused with its WARN line", svc.accepted["echo"] == 0)
    await v.close()


async def admitted_viewer(desk, kind, rights, prove):
    v = Viewer(SIGNAL_URL, DEVICE_ID, auth_kind="pin", secret=PIN, session_kind=kind,
               auto_auth=prove)
    mark = len(desk.host.lines)
    await v.connect()
    m = await desk.host.wait_line(r"^host://incoming (viewer-\d+):", start=mark)
    v.host_viewer_id = m.group(1)
    desk.host.write(f"accept {m.group(1)}" + (f" {rights}" if rights else "") + "\n")
    await v.wait_signal("ConnectionResponse")
    if prove:
        check(f"{kind} viewer proved its code", await v.proved(), v.auth_error)
    return v


class ViewerNamespace:
    """A network namespace for the viewer's end apart from the host's: a veth pair qv4
    10.78.0.1 (the host's side) and qv5 10.78.0.2, with a default route back, so the viewer
    reaches the host's addresses (signaling, ICE) but not the host's loopback."""

    async def start(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "600"])
        own = os.readlink("/proc/self/ns/net")
        path = f"/proc/{self.holder.pid}/ns/net"
        loop = asyncio.get_running_loop()
        limit = loop.time() + 20
        while os.readlink(path) == own:
            if loop.time() > limit or self.holder.poll() is not None:
                raise AssertionError("the viewer's namespace was not made within 20 s")
            await asyncio.sleep(0.02)
        self.enter = ["nsenter", f"--net={path}"]
        for argv in (["ip", "link", "add", "qv4", "type", "veth", "peer", "name", "qv5", "netns",
                      str(self.holder.pid)],
                     ["ip", "addr", "add", "10.78.0.1/24", "dev", "qv4"],
                     ["ip", "link", "set", "qv4", "up"],
                     self.enter + ["ip", "link", "set", "lo", "up"],
                     self.enter + ["ip", "addr", "add", "10.78.0.2/24", "dev", "qv5"],
                     self.enter + ["ip", "link", "set", "qv5", "up"],
                     self.enter + ["ip", "route", "add", "default", "via", "10.78.0.1"]):
            subprocess.run(argv, check=True)
        return self

    def close(self):
        self.holder.kill()
        self.holder.wait()
        subprocess.run(["ip", "link", "del", "qv4"], stderr=subprocess.DEVNULL)


async def isolated():
    """A service only the host's namespace reaches: a web server on the host's loopback, the
    viewer's end in a namespace of its own. Directly the viewer's side cannot connect to it;
    through the tunnel it gets the page whole."""
    viewer_ns = await ViewerNamespace().start()
    desk = await started_desk()
    folder = tempfile.mkdtemp(prefix="tq-tunnel-e2e-")
    probe = Probe(desk)
    web = None
    try:
        page = blob(1 * MIB + 13, "isolated")
        web, web_port = start_web(folder, page)
        check("the web server is up on the host's loopback", await wait_port_up(web_port))
        curl = viewer_ns.enter + ["curl", "-sS", "--max-time", "30"]
        for address in ("127.0.0.1", harness.HOST_ADDRESS):
            rc, out, err = await run_tool(curl + [f"http://{address}:{web_port}/page.bin"])
            check(f"the viewer's side cannot reach the service directly at {address}",
                  rc != 0 and not out, (rc, len(out), err[-200:]))

        local = free_port()
        mark = len(desk.host.lines)
        await probe.start([{"id": "web", "local_port": local, "remote_host": "127.0.0.1",
                            "remote_port": web_port}], wrapper=viewer_ns.enter)
        await accept_tunnel(desk, mark)
        m = await probe.outcome()
        if not check("tunnel set up from the viewer's namespace", m.group(1) == "ready",
                     m.group(0)):
            return
        rc, out, err = await run_tool(curl + [f"http://127.0.0.1:{local}/page.bin"])
        check("through the tunnel the viewer's side gets the page whole",
              rc == 0 and hashlib.sha256(out).digest() == hashlib.sha256(page).digest(),
              (rc, len(out), err[-300:]))
    except Exception:
        dump(desk, probe)
        raise
    finally:
        if common.failures:
            dump(desk, probe)
        await probe.stop()
        if web:
            web.terminate()
            web.wait()
        shutil.rmtree(folder, ignore_errors=True)
        await desk.stop()
        viewer_ns.close()


GROUPS = {"services": services, "volume": lambda: services(volume=True), "refusals": refusals,
          "isolated": isolated}


if __name__ == "__main__":
    # 45 s inside the CTest timeout (600 s).
    common.run_groups(GROUPS, {"host": common.TOOLS["host"], "probe": PROBE}, 555)
