"""The host side of the session scenarios: an X server, the X clients that paint or record,
and the host program with its embedded signaling server, all inside the network namespace the
test runs in (lo and the veth pair that run_in_netns.sh made).
"""
import asyncio
import os
import re
import shutil
import tempfile

HOST_ADDRESS = "10.77.0.1"   # qv0; the viewers' side is 10.77.0.2 (qv1)
VIEWER_ADDRESS = "10.77.0.2"
DEVICE_ID = "123456789"
PIN = "ab3k9m"
PASSWORD = "Unattended-Secret-7"
SIGNAL_URL = f"ws://{HOST_ADDRESS}:3000/ws"
WAIT = 60.0


class Process:
    """A child whose stdout lines are kept and can be waited on."""

    def __init__(self, name):
        self.name = name
        self.proc = None
        self.lines = []
        self.cond = asyncio.Condition()
        self._reader = None

    async def start(self, argv, env=None, stdin=True, stderr=None):
        self.proc = await asyncio.create_subprocess_exec(
            *argv, env=env, stdin=asyncio.subprocess.PIPE if stdin else asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE, stderr=stderr)
        self._reader = asyncio.ensure_future(self._read())
        return self

    async def _read(self):
        while True:
            line = await self.proc.stdout.readline()
            async with self.cond:
                if not line:
                    self.lines.append(None)
                    self.cond.notify_all()
                    return
                self.lines.append(line.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    async def wait_line(self, pattern, timeout=WAIT, start=0):
        """The first line from `start` on matching the regular expression, as a match."""
        rx = re.compile(pattern)

        async def waiting():
            async with self.cond:
                i = start
                while True:
                    while i < len(self.lines):
                        line = self.lines[i]
                        if line is None:
                            raise AssertionError(f"{self.name} ended before /{pattern}/")
                        m = rx.search(line)
                        if m:
                            return m
                        i += 1
                    await self.cond.wait()
        try:
            return await asyncio.wait_for(waiting(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"{self.name}: no /{pattern}/ within {timeout} s; "
                                 f"last lines {self.lines[-10:]}")

    def matching(self, pattern):
        rx = re.compile(pattern)
        return [l for l in self.lines if l is not None and rx.search(l)]

    def write(self, text):
        self.proc.stdin.write(text.encode())

    async def stop(self, timeout=20.0, quit_text=None):
        if self.proc is None or self.proc.returncode is not None:
            return self.proc.returncode if self.proc else None
        if quit_text is not None:
            try:
                self.write(quit_text)
                await self.proc.stdin.drain()
                self.proc.stdin.close()
            except (BrokenPipeError, ConnectionResetError):
                pass
        else:
            self.proc.terminate()
        try:
            return await asyncio.wait_for(self.proc.wait(), timeout)
        except asyncio.TimeoutError:
            self.proc.kill()
            return await self.proc.wait()


async def start_x_server(argv, timeout=30.0):
    """Starts an X server with -displayfd; returns (Process, ":N")."""
    r, w = os.pipe()
    proc = await asyncio.create_subprocess_exec(*argv, "-displayfd", str(w), pass_fds=(w,),
                                                stdin=asyncio.subprocess.DEVNULL,
                                                stdout=asyncio.subprocess.DEVNULL,
                                                stderr=asyncio.subprocess.DEVNULL)
    os.close(w)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    transport, _ = await loop.connect_read_pipe(
        lambda: asyncio.StreamReaderProtocol(reader), os.fdopen(r, "rb", 0))
    try:
        number = (await asyncio.wait_for(reader.readline(), timeout)).decode().strip()
    finally:
        transport.close()
    if not number:
        raise AssertionError(f"{argv[0]} did not start")
    p = Process(argv[0])
    p.proc = proc
    return p, ":" + number


XORG_DUMMY_CONFIG = """Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 64000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1920x1080" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 +hsync +vsync
  Modeline "1600x900" 108.00 1600 1624 1704 1800 900 901 904 1000 +hsync +vsync
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750 +hsync +vsync
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1920x1080" "1600x900" "1280x720"
    Virtual 1920 1080
  EndSubSection
EndSection
"""


class Desk:
    """The host computer: an X server, the host program and the X clients of a scenario."""

    def __init__(self, tools):
        self.tools = tools  # {"host", "recorder", "pattern"} → paths
        self.dir = tempfile.mkdtemp(prefix="tq-session-e2e-")
        self.x = None
        self.display = None
        self.host = None
        self.recorder = None
        self.pattern = None

    async def start_xvfb(self, screen="1920x1080x24"):
        self.x, self.display = await start_x_server(
            ["Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"])

    async def start_xorg_dummy(self):
        if not os.access("/usr/lib/xorg/modules/drivers/dummy_drv.so", os.R_OK) or \
                not shutil.which("Xorg"):
            return False
        conf = os.path.join(self.dir, "xorg.conf")
        with open(conf, "w") as f:
            f.write(XORG_DUMMY_CONFIG)
        try:
            self.x, self.display = await start_x_server(
                ["Xorg", "-config", conf, "-noreset", "-nolisten", "tcp", "-logfile",
                 os.path.join(self.dir, "xorg.log"), "-novtswitch", "-sharevts"])
        except (AssertionError, asyncio.TimeoutError):
            return False
        return True

    def env(self, **extra):
        e = dict(os.environ)
        e.update({"DISPLAY": self.display, "HOME": self.dir, "NO_COLOR": "1",
                  "ASAN_OPTIONS": "handle_abort=0:detect_leaks=0"})
        e.setdefault("QUORVANE_LOG", "info")
        e.update(extra)
        return e

    async def start_host(self, unattended=True, turn=None, extra_env=None, register_wait=WAIT):
        env = self.env(**(extra_env or {}))
        if unattended:
            env["QUORVANE_UNATTENDED_PASSWORD"] = PASSWORD
        if turn:
            env.update({"QUORVANE_TURN_URL": turn["urls"][0],
                        "QUORVANE_TURN_USERNAME": turn["username"],
                        "QUORVANE_TURN_CREDENTIAL": turn["credential"]})
        self.host_log = open(os.path.join(self.dir, "host-stderr.log"), "wb")
        self.host = await Process("host").start(
            [self.tools["host"], "--device-id", DEVICE_ID, "--pin", PIN, "--signal-url",
             SIGNAL_URL], env=env, stderr=self.host_log)
        await self.host.wait_line(r"^host://registered " + DEVICE_ID, timeout=register_wait)

    def host_stderr(self):
        self.host_log.flush()
        with open(os.path.join(self.dir, "host-stderr.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    async def accept_next(self, start=0):
        """Accepts the next request the person at the host is asked about; its viewer ID."""
        m = await self.host.wait_line(r"^host://incoming (viewer-\d+):", start=start)
        self.host.write(f"accept {m.group(1)}\n")
        return m.group(1)

    async def start_recorder(self):
        self.recorder = await Process("recorder").start([self.tools["recorder"]], env=self.env())
        await self.recorder.wait_line("^ready$")

    async def start_pattern(self, *args):
        self.pattern = await Process("pattern").start([self.tools["pattern"], *args],
                                                       env=self.env())
        await self.pattern.wait_line("^ready")

    async def stop(self):
        if self.host:
            early = self.host.proc.returncode
            await self.host.stop(quit_text="quit\n", timeout=30)
            if early is not None:
                # A host that died looks like a viewer that waits in vain: say so, with why.
                tail = self.host_stderr().splitlines()[-30:]
                print(f"the host had exited with {early} before the scenario stopped it; its "
                      "stderr ends:", *tail, sep="\n", flush=True)
        for p in (self.recorder, self.pattern):
            if p:
                await p.stop()
        if self.x:
            await self.x.stop()
        if os.environ.get("TQ_E2E_KEEP"):  # the host's log and HOME, for a failure's study
            if self.host:
                with open(os.path.join(self.dir, "host-stdout.log"), "w") as f:
                    f.write("\n".join(l for l in self.host.lines if l) + "\n")
            print("kept", self.dir, flush=True)
            return
        shutil.rmtree(self.dir, ignore_errors=True)
