'use strict';
// The servers of the feed's suites, all on 127.0.0.1 and started and
// stopped by the tests: a certificate authority and a server certificate
// made with openssl for each run; nginx serving a publish folder over
// HTTPS (ranges and validators as a CDN serves them); and a small fault
// server for what nginx will not do.
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const http = require('node:http');
const https = require('node:https');
const { spawn, execFileSync } = require('node:child_process');
const { once } = require('node:events');

const HOST = '127.0.0.1';
const START_LIMIT = 10000;

function openssl(dir, args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A CA and a certificate for 127.0.0.1 signed by it; returns the PEM texts
// and the files.
function makeCertificates(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(dir, ['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Corvantis Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  openssl(dir, ['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', `/CN=${HOST}`]);
  fs.writeFileSync(path.join(dir, 'server.ext'), `subjectAltName=IP:${HOST}\nextendedKeyUsage=serverAuth\n`);
  openssl(dir, ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext']);
  const file = (name) => path.join(dir, name);
  return {
    ca: fs.readFileSync(file('ca.pem'), 'utf8'), cert: fs.readFileSync(file('server.pem'), 'utf8'),
    key: fs.readFileSync(file('server.key'), 'utf8'), certFile: file('server.pem'), keyFile: file('server.key'),
  };
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, HOST);
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

// Resolves once a connection to the port is accepted, or rejects when the
// process ends first or the limit passes.
async function untilListening(port, child) {
  const started = performance.now();
  let ended = null;
  child.once('exit', (code) => { ended = code; });
  while (performance.now() - started < START_LIMIT) {
    if (ended !== null) throw new Error(`nginx ended with status ${ended} before it listened`);
    const reached = await new Promise((resolve) => {
      const socket = net.connect(port, HOST);
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (reached) return;
    await new Promise((resolve) => { child.once('exit', resolve); setTimeout(resolve, 20).unref(); });
  }
  throw new Error(`nginx did not listen on ${port} within ${START_LIMIT} ms`);
}

function nginxConfig(dir, root, port, certificates) {
  const temporary = ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']
    .map((name) => `${name}_temp_path ${path.join(dir, `${name}-temp`)};`).join('\n    ');
  return `daemon off;
worker_processes 1;
pid ${path.join(dir, 'nginx.pid')};
error_log ${path.join(dir, 'error.log')} warn;
events { worker_connections 64; }
http {
    access_log off;
    ${temporary}
    types { application/zip zip; application/json json; }
    default_type application/octet-stream;
    sendfile on;
    server {
        listen ${HOST}:${port} ssl;
        ssl_certificate ${certificates.certFile};
        ssl_certificate_key ${certificates.keyFile};
        root ${root};
    }
}
`;
}

// nginx serving root over HTTPS on a free loopback port. Its workers run
// as nobody when the suite runs as root, so root must be readable by all.
async function startNginx(dir, root, certificates) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o755 });
  for (let attempt = 0; ; attempt += 1) {
    const port = await freePort();
    const config = path.join(dir, 'nginx.conf');
    fs.writeFileSync(config, nginxConfig(dir, root, port, certificates));
    const child = spawn('nginx', ['-p', dir, '-e', path.join(dir, 'error.log'), '-c', config], { stdio: 'ignore' });
    try {
      await untilListening(port, child);
    } catch (error) {
      child.kill('SIGKILL');
      if (attempt < 2) continue;
      const log = fs.existsSync(path.join(dir, 'error.log')) ? fs.readFileSync(path.join(dir, 'error.log'), 'utf8') : '';
      throw new Error(`${error.message}\n${log}`);
    }
    return {
      port, url: `https://${HOST}:${port}/`,
      async stop() {
        if (child.exitCode !== null || child.signalCode !== null) return;
        child.kill('SIGQUIT');
        await once(child, 'exit');
      },
    };
  }
}

// A Node server (https with the test certificate, or plain http) whose
// answers the test decides: handler(request, response, hit), hit counting
// the requests to that path.
async function startServer(handler, certificates) {
  const hits = new Map();
  const serve = (request, response) => {
    const count = (hits.get(request.url) ?? 0) + 1;
    hits.set(request.url, count);
    handler(request, response, count);
  };
  const server = certificates ? https.createServer({ key: certificates.key, cert: certificates.cert }, serve) : http.createServer(serve);
  const sockets = new Set();
  server.on('connection', (socket) => { sockets.add(socket); socket.once('close', () => sockets.delete(socket)); });
  server.listen(0, HOST);
  await once(server, 'listening');
  const { port } = server.address();
  return {
    port, url: `${certificates ? 'https' : 'http'}://${HOST}:${port}/`, hits,
    async stop() {
      for (const socket of sockets) socket.destroy();
      server.close();
      await once(server, 'close');
    },
  };
}

module.exports = { HOST, makeCertificates, startNginx, startServer };
