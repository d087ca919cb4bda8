// The viewer's network namespace beside the host's: run_in_netns.sh made lo and the veth pair
// qv0/qv1 in the namespace this runs in; qv1 (10.77.0.2) moves into a namespace of its own,
// held by a sleeping child, so the viewer's traffic crosses the veth instead of staying local.
// `wrap(dir, name, program)` is an executable that runs `program` there (exec all the way
// down, so its pid is the program's); `bridge(port)` carries loopback connections to `port`
// here to the same port there (the viewer program's DevTools port).
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export async function viewerNamespace() {
  const holder = spawn('unshare', ['-n', 'sleep', 'infinity'], { stdio: 'ignore' });
  const ns = `/proc/${holder.pid}/ns/net`;
  // The namespace exists once the child has exec'd sleep.
  const end = Date.now() + 10_000;
  for (;;) {
    try {
      if (execFileSync('readlink', [ns]).toString() !== execFileSync('readlink', ['/proc/self/ns/net']).toString()) break;
    } catch { /* not yet */ }
    if (Date.now() > end) throw new Error('the viewer namespace did not appear');
    await new Promise((r) => setTimeout(r, 50));
  }
  execFileSync('ip', ['link', 'set', 'qv1', 'netns', String(holder.pid)]);
  const inside = (argv) => ['nsenter', `--net=${ns}`, ...argv];
  for (const cmd of [['ip', 'link', 'set', 'lo', 'up'], ['ip', 'addr', 'add', '10.77.0.2/24', 'dev', 'qv1'], ['ip', 'link', 'set', 'qv1', 'up']]) {
    const [c, ...a] = inside(cmd);
    execFileSync(c, a);
  }
  const wrap = (dir, name, program) => {
    const file = path.join(dir, name);
    writeFileSync(file, `#!/bin/sh\nexec nsenter --net=${ns} ${program} "$@"\n`);
    chmodSync(file, 0o755);
    return file;
  };
  const bridges = [];
  const bridge = (port) => new Promise((resolve) => {
    const server = net.createServer((socket) => {
      const far = spawn('nsenter', [`--net=${ns}`, 'socat', 'STDIO', `TCP:127.0.0.1:${port}`], { stdio: ['pipe', 'pipe', 'ignore'] });
      socket.pipe(far.stdin);
      far.stdout.pipe(socket);
      socket.on('error', () => far.kill());
      socket.on('close', () => far.kill());
      far.on('exit', () => socket.destroy());
      far.stdin.on('error', () => {});
    });
    bridges.push(server);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
  const stop = () => {
    for (const b of bridges) b.close();
    holder.kill('SIGKILL');
  };
  return { ns, inside, wrap, bridge, stop };
}
