// The program's own page in the system's Chromium, served by the page server
// of a real orvane-fendix that talks to the simulator (with TLS, so it also
// plays the update host): the connection header as a browser comes and
// connects, a protocol batch as a running job and then as journal rows, the
// search and the problems filter, the FGIS exchange viewer, the settings'
// rules and the proxy check against a fake proxy, journal files, and the
// update panel up to waiting for a running operation. A second program whose
// port is taken shows the listener's error and starts on "Повторить запуск".
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, chownSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildDir, startLabsim, startFendix } from './programs.mjs';
import { startProxy } from './fake_proxy.mjs';

const chromiumPath = '/usr/bin/chromium';
const haveChromium = existsSync(chromiumPath);
const timeout = 60_000;
const nobody = 65534;

// Tells the simulator (HTTPS under its own certificates) to misbehave.
function simFault(sim, fault) {
  return new Promise((resolve, reject) => {
    const request = https.request(new URL('/_sim/fault', sim.page), { method: 'POST', ca: readFileSync(sim.caFile) }, (reply) => {
      let body = '';
      reply.setEncoding('utf8');
      reply.on('data', (c) => { body += c; });
      reply.on('end', () => (reply.statusCode === 200 ? resolve() : reject(new Error(`fault: ${reply.statusCode} ${body}`))));
    });
    request.on('error', reject);
    request.end(JSON.stringify(fault));
  });
}

async function launchChromium() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // The test machines run as root, where Chromium refuses its sandbox.
    args: ['--no-sandbox'],
  });
}

// The text of the journal rows now shown: [operation cell, result cell].
async function shownRows(page) {
  return page.$$eval('#journal tr:not([hidden])', (trs) =>
    trs.map((tr) => ({ id: tr.dataset.id, op: tr.cells[1].innerText, result: tr.cells[2].innerText })));
}

describe('Fendix page through its page server', { skip: !haveChromium && `no ${chromiumPath}: scripts/bootstrap installs it` }, () => {
  let sim, app, browser, context, page, lab, proxy, scratch;

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'orvane-fendix-page-'));
    // A copy the user owns, so that the program installs updates itself
    // instead of leaving them to the system's package manager.
    const own = join(scratch, 'app');
    mkdirSync(own);
    copyFileSync(join(buildDir, 'orvane-fendix'), join(own, 'orvane-fendix'));
    chmodSync(own, 0o755);
    chownSync(own, nobody, nobody);
    chownSync(join(own, 'orvane-fendix'), nobody, nobody);

    sim = await startLabsim({ tls: true });
    proxy = await startProxy({ user: 'lab', password: 'proxy-secret' });
    app = await startFendix({
      fgisBase: sim.fgisBase,
      origin: sim.origin,
      program: join(own, 'orvane-fendix'),
      env: {
        ORVANE_FENDIX_CA_FILE: sim.caFile,
        ORVANE_FENDIX_UPDATE_FEED: sim.updateFeed,
        ORVANE_FENDIX_UPDATE_KEY: sim.updateKey,
        ORVANE_UI_DIALOG_PATH: join(scratch, 'journal.orvj'),
        TMPDIR: scratch,
      },
    });
    browser = await launchChromium();
    context = await browser.newContext({ ignoreHTTPSErrors: true });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://${app.pages}` });
    page = await context.newPage();
    page.setDefaultTimeout(timeout);
    await page.goto(app.pageUrl);
    await page.waitForFunction(() => document.documentElement.dataset.state === 'ready');
    lab = await context.newPage();
    lab.setDefaultTimeout(timeout);
    await lab.goto(`${sim.page}?bridge=${encodeURIComponent(app.bridge)}`);
  });

  after(async () => {
    await browser?.close();
    await proxy?.stop();
    const exit = await app?.stop();
    const simExit = await sim?.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
    if (exit) assert.equal(exit.code, 0, `orvane-fendix exit:\n${app.stderr}`);
    if (simExit) assert.equal(simExit.code, 0, `orvane-labsim exit:\n${sim.stderr}`);
  });

  test('the header follows the bridge: no browsers, a browser waiting for FGIS, a connected lab', async () => {
    await page.locator('#connection', { hasText: 'Подключение через Orvane' }).waitFor();
    assert.match(await page.textContent('#connection'), /«Подключиться к локальному агенту».*«ФГИС ФСА»/);
    assert.match(await page.textContent('#servers-note'), /9\.0\.1033 или новее в линии 9.*10\.0\.0033 или новее в линии 10/);

    // A page of the lab's service opens the bridge but has not connected.
    await lab.evaluate((url) => { window.idle = new WebSocket(url); }, app.bridge);
    await page.locator('#connection', { hasText: 'Ожидаем входа во ФГИС' }).waitFor();
    await lab.evaluate(() => window.idle.close());

    await lab.locator('#protocols tbody tr[data-id="9001"]').waitFor();
    await lab.click('#connect');
    await lab.waitForFunction(() => document.querySelector('#status').dataset.state === 'connected');
    const card = page.locator('#connection .card', { hasText: 'ФГИС подключена' });
    await card.waitFor();
    const text = await card.innerText();
    assert.match(text, /Испытательная лаборатория «Сим»/);
    assert.match(text, /RA\.RU\.21СМ01/);
    assert.match(text, new RegExp(new URL(sim.page).host.replace(/[.]/g, '\\.')));
  });

  test('a protocol batch runs as a job with its progress, then ends as journal rows', async () => {
    // FGIS holds its answer to the draft, so the job is seen while it runs.
    await simFault(sim, { server: 'fgis', method: 'POST', path: '/api/v1/rpi/common/protocols', delayMs: 2500, times: 2 });
    await lab.check('#protocols tbody tr[data-id="9001"] input');
    await lab.check('#protocols tbody tr[data-id="9002"] input');
    await lab.click('#send');
    const job = page.locator('#activity .job[data-command="sendProt"]');
    await job.waitFor();
    assert.equal(await job.locator('.job-title').textContent(), 'Отправка протоколов');
    assert.match(await job.locator('.job-text').textContent(), /Испытательная лаборатория «Сим»/);
    await job.locator('progress').waitFor();
    await job.waitFor({ state: 'detached' });

    await page.locator('#journal tr', { hasText: 'ID 9002' }).waitFor();
    const rows = await shownRows(page);
    const item = (id) => rows.find((r) => r.op.includes(`ID ${id}`));
    for (const id of ['9001', '9002']) {
      assert.match(item(id).op, /^Отправка протокола\n/, JSON.stringify(rows));
      assert.match(item(id).op, /ФГИС \d+/);
      assert.match(item(id).result, /^Выполнено/);
    }
  });

  test('a draft FGIS did not confirm gets advice with its status, and counts as a problem', async () => {
    await simFault(sim, { server: 'fgis', method: 'POST', path: '/api/v1/rpi/common/protocols', status: 502, body: '{"message":"Bad gateway"}', times: 1 });
    for (const id of ['9001', '9002']) await lab.uncheck(`#protocols tbody tr[data-id="${id}"] input`);
    await lab.check('#protocols tbody tr[data-id="9003"] input');
    await lab.click('#send');
    const row = page.locator('#journal tr', { hasText: 'ID 9003' });
    await row.waitFor();
    const advice = row.locator('.advice');
    await advice.waitFor();
    assert.match(await advice.locator('.advice-title').textContent(), /HTTP 502/);
    assert.match(await advice.innerText(), /повторите|ещё раз/);
    assert.equal(await row.getAttribute('data-problem'), 'true');
  });

  test('search and the problems filter', async () => {
    const all = await shownRows(page);
    const problems = await page.$$eval('#journal tr[data-problem="true"]', (trs) => trs.map((tr) => tr.dataset.id));
    assert.ok(problems.length >= 1 && problems.length < all.length, JSON.stringify(all));
    assert.equal(await page.textContent('#problems-count'), String(problems.length));

    await page.click('#problems');
    assert.deepEqual((await shownRows(page)).map((r) => r.id), problems);
    await page.click('#problems');
    assert.equal((await shownRows(page)).length, all.length);

    // Letter case, "ё" and runs of white space do not matter; each line of
    // the query must be found in the row.
    const cases = [
      ['ОТПРАВКА    протокола\nid 9001', (r) => r.op.startsWith('Отправка протокола\n') && r.op.includes('ID 9001')],
      ['выполнЁно', (r) => r.result.startsWith('Выполнено')],
      ['9001\n9002', () => false],
    ];
    for (const [query, wanted] of cases) {
      await page.fill('#search', query);
      const shown = await shownRows(page);
      assert.deepEqual(shown.map((r) => r.id), all.filter(wanted).map((r) => r.id), query);
    }
    assert.equal(await page.isVisible('#journal-none-found'), true);
    await page.fill('#search', '');
    assert.equal((await shownRows(page)).length, all.length);
  });

  test('the row menu copies the details and shows the FGIS exchanges of a sent protocol', async () => {
    const row = page.locator('#journal tr', { hasText: 'ID 9001' });
    await row.locator('.row-menu').click();
    await page.keyboard.press('Enter'); // the first item has the focus
    await page.locator('#file-note', { hasText: 'скопированы' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /^Операция: Отправка протокола$/m);
    assert.match(copied, /^ID протокола: 9001$/m);

    // The context menu, then the keyboard to the second item.
    await row.click({ button: 'right' });
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    const viewer = page.locator('#exchanges');
    await viewer.locator('.exchange').waitFor();
    const options = await viewer.locator('#exchange-select option').allTextContents();
    assert.ok(options.length >= 2, JSON.stringify(options));
    // The newest request is shown first: the last of the list.
    assert.equal(await viewer.locator('#exchange-select').inputValue(), String(options.length - 1));
    const create = options.findIndex((o) => /POST \/api\/v1\/rpi\/common\/protocols — HTTP 200/.test(o));
    assert.ok(create >= 0, JSON.stringify(options));
    await viewer.locator('#exchange-select').selectOption(String(create));
    const fields = await viewer.locator('.exchange-fields').innerText();
    assert.match(fields, /Метод\s+POST/);
    assert.match(fields, /HTTP\s+200/);
    assert.ok(await viewer.locator('.exchange-body .json-key').count() > 0);
    assert.equal(await viewer.locator('.exchange-body .json-key').first().textContent(), '"id"');
    await viewer.getByRole('button', { name: 'Скопировать ответ' }).click();
    await viewer.locator('.exchange-body-head', { hasText: 'Скопировано.' }).waitFor();
    assert.match(await page.evaluate(() => navigator.clipboard.readText()), /"id"\s*:/);
    await viewer.getByRole('button', { name: 'Закрыть' }).click();
    assert.equal(await viewer.isVisible(), false);
  });

  test('the settings form: disabled fields, stored password, warnings, the check and its states', async () => {
    await page.click('#tab-settings');
    const f = (id) => page.locator(`#${id}`);
    assert.equal(await f('proxy-host').isDisabled(), true);
    assert.equal(await f('proxy-check').isDisabled(), true);
    await f('proxy-enabled').check();
    assert.equal(await f('proxy-host').isDisabled(), false);
    assert.equal(await f('proxy-username').isVisible(), false);
    await f('proxy-host').fill('127.0.0.1');
    await f('proxy-port').fill(String(proxy.port));

    // Without credentials the proxy refuses; the answer is shown.
    await f('proxy-check').click();
    await page.locator('#proxy-check[data-state="failed"]').waitFor();
    assert.equal(await f('proxy-check').textContent(), 'Ошибка');
    assert.match(await f('proxy-check-error').textContent(), /HTTP 407/);

    await f('proxy-auth').check();
    assert.equal(await f('proxy-username').isVisible(), true);
    assert.equal(await f('proxy-plain-note').isVisible(), true);
    await f('proxy-protocol').selectOption('https');
    assert.equal(await f('proxy-plain-note').isVisible(), false);
    await f('proxy-protocol').selectOption('http');
    await f('proxy-username').fill('lab');
    // A password typed and then a proxy field changed: the password goes.
    await f('proxy-password').fill('proxy-secret');
    await f('proxy-port').fill(String(proxy.port));
    assert.equal(await f('proxy-password').inputValue(), '');
    // Checking with a required field empty asks for it instead.
    const before = proxy.requests.length;
    await f('proxy-check').click();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'proxy-password');
    assert.equal(proxy.requests.length, before);

    // An older check's answer is ignored after an edit.
    proxy.holdMs = 1500;
    await f('proxy-password').fill('wrong');
    await f('proxy-check').click();
    assert.equal(await f('proxy-check').textContent(), 'Проверка…');
    await f('proxy-password').fill('proxy-secret');
    assert.equal(await f('proxy-check').textContent(), 'Проверить');
    const answered = proxy.answered;
    while (proxy.answered === answered) await new Promise((r) => setTimeout(r, 50));
    await page.waitForTimeout(500);
    assert.equal(await f('proxy-check').textContent(), 'Проверить');
    proxy.holdMs = 0;

    await f('proxy-check').click();
    await page.locator('#proxy-check[data-state="ok"]').waitFor();
    assert.equal(await f('proxy-check').textContent(), 'ФГИС доступна');
    assert.equal(proxy.requests.at(-1).auth, `Basic ${Buffer.from('lab:proxy-secret').toString('base64')}`);

    await f('settings-save').click();
    await page.locator('#settings-note', { hasText: 'Настройки сохранены.' }).waitFor();
    assert.equal(await f('proxy-password').inputValue(), '');
    await page.waitForFunction(() => document.querySelector('#proxy-password').placeholder === 'Пароль сохранён');
    assert.equal(await f('proxy-password').evaluate((i) => i.required), false);

    // The stored password belongs to protocol, host (any case), port and user.
    const rules = [
      ['proxy-host', 'LOCALHOST', true],
      ['proxy-host', '127.0.0.1', false],
      ['proxy-username', 'other', true],
      ['proxy-username', 'lab', false],
    ];
    for (const [id, value, required] of rules) {
      await f(id).fill(value);
      assert.equal(await f('proxy-password').evaluate((i) => i.required), required, `${id}=${value}`);
    }
    await f('proxy-host').fill('127.0.0.1');
    assert.equal(await f('proxy-password').getAttribute('placeholder'), 'Пароль сохранён');

    await f('proxy-auth').uncheck();
    assert.equal(await f('proxy-remove-note').isVisible(), true);
    await f('proxy-auth').check();

    // Leave the proxy off again, with a restart asked for a new origin.
    await f('proxy-enabled').uncheck();
    await f('origins').fill('https://lab.example.ru');
    await f('settings-save').click();
    await page.locator('#settings-note', { hasText: /Перезапустите приложение/ }).waitFor();
    await page.click('#tab-journal');
  });

  test('the journal is saved to a file, opened as an archive, and cleared after confirmation', async () => {
    const current = await shownRows(page);
    await page.click('#export');
    await page.locator('#file-note', { hasText: 'Журнал сохранён в файл journal.orvj.' }).waitFor();
    await page.click('#import');
    await page.locator('#journal-title', { hasText: 'Архив журнала' }).waitFor();
    assert.equal(await page.textContent('#archive-name'), 'journal.orvj');
    assert.deepEqual((await shownRows(page)).map((r) => r.id), current.map((r) => r.id));
    // The archive's exchanges come from the archive.
    await page.locator('#journal tr', { hasText: 'ID 9001' }).locator('.row-menu').click();
    await page.click('#row-menu [data-action="exchanges"]');
    await page.locator('#exchanges .exchange').waitFor();
    await page.keyboard.press('Escape');
    await page.click('#archive-close');
    await page.locator('#journal-title', { hasText: /^Журнал$/ }).waitFor();

    await page.click('#clear');
    await page.locator('#clear-confirm[open]').waitFor();
    await page.locator('#clear-confirm').getByRole('button', { name: 'Отмена' }).click();
    assert.equal((await shownRows(page)).length, current.length);
    await page.click('#clear');
    await page.click('#clear-yes');
    await page.locator('#journal-empty').waitFor({ state: 'visible' });
    assert.equal((await shownRows(page)).length, 0);
    assert.equal(await page.textContent('#problems-count'), '0');
  });

  test('the update panel: the feed offers a version, installing waits for a running operation', async () => {
    await page.locator('#update-notice', { hasText: 'Доступна версия 3.1.0.' }).waitFor();
    // "Позже" puts the offer aside; the about dialog still has it.
    await page.locator('#update-notice').getByRole('button', { name: 'Позже' }).click();
    assert.equal(await page.isVisible('#update-notice'), false);
    await page.click('#about-open');
    const about = page.locator('#about');
    // The program's own message stands for the phase.
    await about.locator('#update-panel[data-phase="available"]').waitFor();
    assert.equal(await about.locator('#update-phase').textContent(), 'Доступно обновление.');
    assert.equal(await about.locator('#update-version').textContent(), 'Версия 3.1.0');
    assert.equal(await about.locator('#update-notes').textContent(), 'Версия симулятора');
    await about.locator('#update-check').click();
    await about.locator('#update-panel[data-phase="available"]').waitFor();

    // The lab server holds its answer to the protocol's package for long:
    // an operation runs.
    await simFault(sim, { action: 'getProtocol', delayMs: 20000, times: 1 });
    for (const id of ['9001', '9002', '9003']) await lab.uncheck(`#protocols tbody tr[data-id="${id}"] input`);
    await lab.check('#protocols tbody tr[data-id="9005"] input');
    await lab.click('#send');
    await page.locator('#activity .job[data-command="sendProt"]').waitFor({ timeout: 15000 }).catch(async (e) => {
      assert.fail(`${e.message}\nlab page log:\n${await lab.textContent('#log')}\nerrors: ${await lab.textContent('#errors')}`);
    });

    await about.locator('#update-install').click();
    const confirm = page.locator('#update-confirm');
    assert.equal(await confirm.locator('h2').textContent(), 'Установить версию 3.1.0?');
    await confirm.getByRole('button', { name: 'Скачать и установить' }).click();
    // Past the download, the phase that follows is the one asked for.
    await page.waitForFunction(() => ['waiting', 'installing', 'failed', 'error'].includes(
      document.querySelector('#update-panel').dataset.phase));
    assert.equal(await about.locator('#update-panel').getAttribute('data-phase'), 'waiting', await about.innerText());
    assert.equal(await about.locator('#update-phase').textContent(), 'Обновление готово. Дожидаемся завершения обмена с ФГИС.');
    assert.equal(await about.locator('#update-version').textContent(), 'Версия 3.1.0');
  });
});

describe('Fendix page of a program whose port is taken', { skip: !haveChromium && `no ${chromiumPath}` }, () => {
  let sim, app, browser, page, holder;

  before(async () => {
    holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    sim = await startLabsim({ tls: true });
    app = await startFendix({
      fgisBase: sim.fgisBase,
      origin: sim.origin,
      env: {
        ORVANE_FENDIX_LOCAL_ADDRESS: `127.0.0.1:${holder.address().port}`,
        ORVANE_FENDIX_CA_FILE: sim.caFile,
        ORVANE_FENDIX_UPDATE_FEED: sim.updateFeed,
        ORVANE_FENDIX_UPDATE_KEY: sim.updateKey,
      },
    });
    browser = await launchChromium();
    page = await browser.newPage();
    page.setDefaultTimeout(timeout);
    await page.goto(app.pageUrl);
  });

  after(async () => {
    await browser?.close();
    if (holder?.listening) await new Promise((resolve) => holder.close(resolve));
    await app?.stop();
    await sim?.stop();
  });

  test('the listener error with "Повторить запуск", which starts the bridge once the port is free', async () => {
    await page.locator('#connection', { hasText: 'Локальный агент недоступен' }).waitFor();
    assert.match(await page.textContent('#connection'), /порт 1980/);
    assert.ok((await page.locator('#connection-errors li').count()) === 1);
    await new Promise((resolve) => holder.close(resolve));
    await page.getByRole('button', { name: 'Повторить запуск' }).click();
    await page.locator('#connection', { hasText: 'Подключение через Orvane' }).waitFor();
    assert.equal(await page.locator('#connection-errors li').count(), 0);
  });

  test('a copy the system installed is offered updates through the package manager only', async () => {
    await page.locator('#update-notice', { hasText: 'системным менеджером пакетов' }).waitFor();
    await page.click('#about-open');
    await page.locator('#update-system').waitFor({ state: 'visible' });
    assert.equal(await page.isVisible('#update-install'), false);
    await page.keyboard.press('Escape');
  });

  test('a page whose program has gone says the agent cannot be reached', async () => {
    await app.stop();
    await page.locator('#connection', { hasText: 'Агент недоступен' }).waitFor();
  });
});
