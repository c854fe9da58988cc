// What a refresh of the Fendix page costs in the browser with a journal of
// 200 entries, polled once a second as the page does: the page's own files
// served with a stand-in Desktop, driven in the system's Chromium, and the
// script, style and layout time read from the browser's own counters.
// Run: node bench/fendix_page_bench.mjs [seconds per case]
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from '../frontend/node_modules/playwright-core/index.mjs';

const pages = join(import.meta.dirname, '../frontend/pages');
const seconds = Number(process.argv[2] ?? 10);

function entry(i, text = 'Черновик создан во ФГИС и связан с протоколом') {
  return {
    fgisRequested: true, id: `OP${i}:${9000 + i}`, command: 'sendProt', server: 'https://lab.example.ru',
    lab: 'Испытательная лаборатория', text: i % 9 ? text : `ФГИС не подтвердила создание черновика (HTTP 502). ${'Подробности. '.repeat(20)}`,
    level: i % 9 ? 'success' : 'error', progress: null, updatedAt: '2024-03-05T14:07:09+03:00',
    batchId: `OP${i}`, protocolId: 9000 + i, protocolNumber: `П-${i}`, externalId: 310000 + i,
  };
}

// The cases: what the stand-in Desktop does between two refreshes.
const cases = {
  // Nothing happened: the page names its journal and gets none back.
  unchanged: (s) => s,
  // One entry's text changed: the whole journal comes, one row differs.
  'one entry changed': (s) => { s.journal[5] = entry(5, `Обновлено ${s.version}`); s.version++; return s; },
  // A new entry on top and the oldest gone.
  'one entry added': (s) => { s.journal.unshift(entry(1000 + s.version)); s.journal.pop(); s.version++; return s; },
};

let desktop = null;
const server = http.createServer((req, res) => {
  if (req.url.startsWith('/call/')) {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const method = req.url.split('/')[3];
      const args = JSON.parse(body || '[]');
      let out = null;
      if (method === 'GetState') {
        desktop.state = desktop.step(desktop.state);
        const version = `v${desktop.state.version}`;
        out = {
          bridge: { running: true, browsers: 1, connections: [{ name: 'Лаборатория', number: 'RA.RU.1', server: 'https://lab.example.ru', serverVersion: '10.0.0040' }], minimumServer9: '9.0.1033', minimumServer10: '10.0.0033' },
          settings: { proxyEnabled: false, proxyAuth: false, proxyProtocol: 'http', proxyHost: '', proxyPort: '', caFile: '', allowedOrigins: [] },
          jobs: [], journalVersion: version, restartRequired: false,
          ...(args[0] === version ? {} : { journal: desktop.state.journal }),
        };
      } else if (method === 'GetUpdates') {
        out = { systemPackage: false, check: true, phase: 'current', message: '', version: '', notes: '' };
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(out));
    });
    return;
  }
  const name = req.url === '/' ? 'fendix.html' : req.url.slice(1);
  try {
    const data = readFileSync(join(pages, name));
    const type = name.endsWith('.js') ? 'text/javascript' : name.endsWith('.css') ? 'text/css' : 'text/html';
    res.writeHead(200, { 'Content-Type': `${type}; charset=utf-8` });
    res.end(data);
  } catch {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}/#token=bench`;

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
try {
  for (const [name, step] of Object.entries(cases)) {
    desktop = { step: (s) => s, state: { version: 0, journal: Array.from({ length: 200 }, (_, i) => entry(i)) } };
    const page = await browser.newPage();
    await page.goto(base);
    await page.waitForFunction(() => document.querySelectorAll('#journal tr').length === 200);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    desktop.step = step;
    let refreshes = 0;
    const counted = desktop.step;
    desktop.step = (s) => { refreshes++; return counted(s); };
    const before = await metrics();
    await page.waitForTimeout(seconds * 1000);
    const after = await metrics();
    const per = (key) => ((after[key] - before[key]) * 1000 / refreshes).toFixed(2);
    console.log(`${name.padEnd(18)} refreshes ${String(refreshes).padStart(3)}  per refresh: script ${per('ScriptDuration')} ms, style ${per('RecalcStyleDuration')} ms, layout ${per('LayoutDuration')} ms, heap ${(after.JSHeapUsedSize / 1048576).toFixed(1)} MiB`);
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}
