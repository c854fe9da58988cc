// A fake HTTP proxy on 127.0.0.1 for the settings' proxy check: it answers
// CONNECT by opening a tunnel to the asked address, or with 407 when it
// wants credentials that did not come, and can be told to hold its answer.
import net from 'node:net';

export async function startProxy({ user = null, password = null } = {}) {
  const proxy = { requests: [], answered: 0, holdMs: 0 };
  const sockets = new Set();
  const server = net.createServer((client) => {
    sockets.add(client);
    client.on('close', () => sockets.delete(client));
    client.on('error', () => {});
    let head = Buffer.alloc(0);
    const onData = async (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      client.off('data', onData);
      const lines = head.subarray(0, end).toString('latin1').split('\r\n');
      const rest = head.subarray(end + 4);
      const [method, target] = lines[0].split(' ');
      const auth = lines.find((l) => /^proxy-authorization:/i.test(l))?.replace(/^[^:]*:\s*/, '') ?? '';
      proxy.requests.push({ method, target, auth });
      if (proxy.holdMs) await new Promise((r) => setTimeout(r, proxy.holdMs));
      const wanted = user === null ? '' : `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;
      if (method !== 'CONNECT') {
        client.end('HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n');
      } else if (wanted && auth !== wanted) {
        client.end('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="fake"\r\nContent-Length: 0\r\n\r\n');
      } else {
        const colon = target.lastIndexOf(':');
        const upstream = net.connect(Number(target.slice(colon + 1)), target.slice(0, colon), () => {
          client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
          if (rest.length) upstream.write(rest);
          client.pipe(upstream).pipe(client);
        });
        sockets.add(upstream);
        upstream.on('close', () => sockets.delete(upstream));
        upstream.on('error', () => client.destroy());
      }
      proxy.answered++;
    };
    client.on('data', onData);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  proxy.port = server.address().port;
  proxy.stop = () => {
    for (const s of sockets) s.destroy();
    return new Promise((resolve) => server.close(resolve));
  };
  return proxy;
}
