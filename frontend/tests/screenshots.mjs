// Pictures of the Fendix page in its main states, each in the light and the
// dark theme, into the folder named by the first argument: the header with a
// connected lab and the journal after a batch with a failure, the problems
// filter, the FGIS exchange viewer, the settings, the about dialog with an
// update on offer.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { startLabsim, startFendix } from './programs.mjs';

const out = process.argv[2];
if (!out) throw new Error('usage: screenshots.mjs <folder>');
const chromiumPath = '/usr/bin/chromium';
if (!existsSync(chromiumPath)) throw new Error(`no ${chromiumPath}: scripts/bootstrap installs it`);

const sim = await startLabsim({ tls: true });
const app = await startFendix({
  fgisBase: sim.fgisBase,
  origin: sim.origin,
  env: {
    ORVANE_FENDIX_CA_FILE: sim.caFile,
    ORVANE_FENDIX_UPDATE_FEED: sim.updateFeed,
    ORVANE_FENDIX_UPDATE_KEY: sim.updateKey,
  },
});
const { chromium } = await import('playwright-core');
const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
try {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1100, height: 760 } });
  const lab = await context.newPage();
  await lab.goto(`${sim.page}?bridge=${encodeURIComponent(app.bridge)}`);
  await lab.locator('#protocols tbody tr[data-id="9001"]').waitFor();
  await lab.click('#connect');
  await lab.waitForFunction(() => document.querySelector('#status').dataset.state === 'connected');
  // Two protocols go through; a third meets an FGIS that does not confirm.
  await lab.check('#protocols tbody tr[data-id="9001"] input');
  await lab.check('#protocols tbody tr[data-id="9002"] input');
  await lab.click('#send');
  await lab.waitForFunction(() => document.querySelectorAll('#results li').length === 2);
  // Asked from the lab page, which trusts the simulator's certificate.
  await lab.evaluate((fault) => fetch('/_sim/fault', { method: 'POST', body: JSON.stringify(fault) }),
    { server: 'fgis', method: 'POST', path: '/api/v1/rpi/common/protocols', status: 502, body: '{"message":"Bad gateway"}', times: 1 });
  for (const id of ['9001', '9002']) await lab.uncheck(`#protocols tbody tr[data-id="${id}"] input`);
  await lab.check('#protocols tbody tr[data-id="9003"] input');
  await lab.click('#send');

  const page = await context.newPage();
  await page.goto(app.pageUrl);
  await page.locator('#journal tr', { hasText: 'ID 9003' }).waitFor();
  await page.locator('#update-notice:not([hidden])').waitFor();

  const shots = [
    ['journal', async () => {}],
    ['problems', async () => { await page.click('#problems'); }],
    ['exchanges', async () => {
      await page.click('#problems');
      await page.locator('#journal tr', { hasText: 'ID 9001' }).locator('.row-menu').click();
      await page.click('#row-menu [data-action="exchanges"]');
      await page.locator('#exchanges .exchange').waitFor();
    }],
    ['settings', async () => {
      await page.keyboard.press('Escape');
      await page.click('#tab-settings');
      await page.check('#proxy-enabled');
      await page.check('#proxy-auth');
    }],
    ['about', async () => {
      await page.click('#about-open');
      await page.locator('#update-panel[data-phase="available"]').waitFor();
    }],
  ];
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => localStorage.setItem('orvane-storage.theme', t), theme);
    await page.reload();
    await page.locator('#journal tr', { hasText: 'ID 9003' }).waitFor();
    for (const [name, reach] of shots) {
      await reach();
      const file = join(out, `fendix-${name}-${theme}.png`);
      await page.screenshot({ path: file });
      console.log(file);
    }
    await page.keyboard.press('Escape');
  }
} finally {
  await browser.close();
  await app.stop();
  await sim.stop();
}
