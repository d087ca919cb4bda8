// A TLS front for the wss test: terminates TLS with the given certificate and key and
// forwards the bytes to a plain TCP port. Prints "PORT <n>" once listening.
// Usage: node tls_front.js <cert.pem> <key.pem> <backend port>
'use strict';
const tls = require('tls');
const net = require('net');
const fs = require('fs');

const [certFile, keyFile, backendPort] = process.argv.slice(2);
const server = tls.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) },
  (clear) => {
    const backend = net.connect(Number(backendPort), '127.0.0.1');
    clear.pipe(backend).pipe(clear);
    const end = () => { clear.destroy(); backend.destroy(); };
    clear.on('error', end);
    backend.on('error', end);
  });
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => console.log(`PORT ${server.address().port}`));
