// The simulator's lab page in the system's Chromium, against the real
// orvane-fendix and orvane-labsim: connect to the simulated lab, list its
// FGIS drafts, send two protocols, and see from the simulator's state that
// FGIS holds two new drafts, each linked to its protocol; then publish one
// draft and delete another, and see both sides follow; then pass a
// verification record and an absence into their FGIS cards; then list the
// FGIS directories, import two instruments, and update addresses with the
// protocols sent right after, as the update's last message asks.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { startLabsim, startFendix } from './programs.mjs';

const chromiumPath = '/usr/bin/chromium';
const haveChromium = existsSync(chromiumPath);

// Does `act`, then waits for `ready` to hold on the page, failing at once
// when the page shows a new error from the bridge instead.
async function step(page, what, act, ready, arg = null) {
  const timeout = 60_000;
  // Counted before acting: the bridge may answer before the wait begins.
  const shown = await page.locator('#errors li').count();
  await act();
  const failed = page
    .waitForSelector(`#errors li:nth-child(${shown + 1})`, { timeout })
    .then(async () => `the page showed: ${await page.textContent('#errors')}`, () => null);
  const done = page.waitForFunction(ready, arg, { timeout }).then(
    () => null,
    (e) => e.message,
  );
  const problem = await Promise.race([done, failed.then((p) => p ?? new Promise(() => {}))]);
  // What the bridge sent tells why a step did not come through.
  if (problem !== null) {
    assert.fail(`${what}: ${problem}\nmessages:\n${await page.textContent('#log')}`);
  }
}

describe('lab page through orvane-fendix', { skip: !haveChromium && `no ${chromiumPath}: scripts/bootstrap installs it` }, () => {
  let sim, app, browser, page;

  before(async () => {
    const { chromium } = await import('playwright-core');
    sim = await startLabsim();
    app = await startFendix({ fgisBase: sim.fgisBase, origin: sim.origin });
    browser = await chromium.launch({
      executablePath: chromiumPath,
      headless: true,
      // The test machines run as root, where Chromium refuses its sandbox.
      args: ['--no-sandbox'],
    });
    page = await browser.newPage();
    await page.goto(`${sim.page}?bridge=${encodeURIComponent(app.bridge)}`);
  });

  after(async () => {
    await browser?.close();
    const exit = await app?.stop();
    const simExit = await sim?.stop();
    if (exit) assert.equal(exit.code, 0, `orvane-fendix exit:\n${app.stderr}`);
    if (simExit) assert.equal(simExit.code, 0, `orvane-labsim exit:\n${sim.stderr}`);
  });

  test('connects to the simulated lab', async () => {
    // The protocols come from the simulator before any bridge traffic.
    await page.locator('#protocols tbody tr[data-id="9001"]').waitFor();
    await step(page, 'connect', () => page.click('#connect'),
      () => document.querySelector('#status').dataset.state === 'connected');
    assert.equal(
      await page.textContent('#status'),
      'Подключено: Испытательная лаборатория «Сим» (RA.RU.21СМ01)',
    );
    // Every message is logged as text: the status reply is there verbatim.
    assert.match(await page.textContent('#log'), /← \{"cmd":"changeStatus",.*"connect":true/);
  });

  test('lists the FGIS drafts with what the lab knows of them', async () => {
    await step(page, 'drafts', () => page.click('#drafts'),
      () => document.querySelector('#drafts-status').dataset.count !== undefined);
    const rows = await page.$$eval('#drafts-table tbody tr', (trs) =>
      trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(rows, [
      ['', '310001', 'Б-1', '2024-02-01', 'ООО «Прежний заказчик»', '9101'],
      ['', '310002', 'Б-2', '2024-02-01', 'ООО «Прежний заказчик»', '9102'],
    ]);
  });

  test('sends two protocols, which end as linked FGIS drafts', async () => {
    await page.check('#protocols tbody tr[data-id="9001"] input');
    await page.check('#protocols tbody tr[data-id="9002"] input');
    await step(page, 'send', () => page.click('#send'),
      () => document.querySelectorAll('#results li').length === 2);
    const results = await page.$$eval('#results li', (lis) =>
      lis.map((li) => ({ id: li.dataset.id, ok: li.dataset.ok, text: li.textContent })));
    for (const r of results) assert.equal(r.ok, 'true', r.text);
    assert.deepEqual(results.map((r) => r.id), ['9001', '9002']);

    const state = await (await fetch(new URL('/_sim/state', sim.page))).json();
    const linked = state.drafts.filter((d) => d.linkedProtocol === 9001 || d.linkedProtocol === 9002);
    assert.equal(linked.length, 2, JSON.stringify(state.drafts));
    assert.deepEqual(state.links.map((l) => l.protocolId).sort(), [9001, 9002]);
    for (const link of state.links) {
      assert.ok(linked.some((d) => d.id === link.fid), `link ${JSON.stringify(link)} names a new draft`);
    }
    // The package reaches FGIS with its numbers as the lab wrote them.
    const first = linked.find((d) => d.linkedProtocol === 9001);
    assert.match(first.body, /"value":\s*1\.50[,}]/);
    assert.match(first.body, /"value":\s*12345678901234567890[,}]/);
    assert.equal(state.uploads.length, 2);
    for (const u of state.uploads) assert.equal(u.contentType, 'application/pdf');
  });

  // The draft list as the page shows it now: identifier to the lab's protocol.
  async function listedDrafts() {
    return Object.fromEntries(await page.$$eval('#drafts-table tbody tr', (trs) =>
      trs.map((tr) => [tr.dataset.id, tr.cells[5].textContent])));
  }

  async function simState() {
    return (await fetch(new URL('/_sim/state', sim.page))).json();
  }

  // Ticks `id` in the draft table, presses `button` and waits for the
  // draft list that the bridge has the page reload afterwards, `left` rows.
  async function changeDraft(id, button, left) {
    await page.check(`#drafts-table tbody tr[data-id="${id}"] input`);
    await step(page, button, () => page.click(button),
      (left) => document.querySelectorAll('#results li').length === 1 &&
        document.querySelector('#drafts-status').dataset.count === left, String(left));
    const results = await page.$$eval('#results li', (lis) =>
      lis.map((li) => ({ id: li.dataset.id, ok: li.dataset.ok, text: li.textContent })));
    assert.deepEqual(results.map((r) => [r.id, r.ok]), [[id, 'true']], JSON.stringify(results));
    return results[0].text;
  }

  test('publishes one draft, which leaves the draft list and marks its protocol', async () => {
    await step(page, 'drafts', () => page.click('#drafts'),
      () => document.querySelectorAll('#drafts-table tbody tr').length === 4);
    const text = await changeDraft('310001', '#publish', 3);
    assert.match(text, /ФГИС подтвердила публикацию, Orvane подтвердил статус/);
    const state = await simState();
    const draft = state.drafts.find((d) => d.id === 310001);
    assert.ok(draft?.sendDate, JSON.stringify(state.drafts));
    assert.equal(state.protocols.find((p) => p.id === 9101).status, 21);
    const listed = await listedDrafts();
    assert.equal(listed['310001'], undefined);
    assert.equal(listed['310002'], '9102');
  });

  test('deletes another draft, which FGIS drops and its protocol lets go', async () => {
    const text = await changeDraft('310002', '#remove', 2);
    assert.match(text, /Черновик удалён во ФГИС, связь в Orvane снята/);
    const state = await simState();
    assert.equal(state.drafts.some((d) => d.id === 310002), false, JSON.stringify(state.drafts));
    const protocol = state.protocols.find((p) => p.id === 9102);
    assert.deepEqual([protocol.status, protocol.fid], [10, 0]);
    // The two drafts sent before are listed; the published and the deleted
    // one are not.
    const listed = await listedDrafts();
    assert.deepEqual(Object.keys(listed).sort(),
      state.drafts.filter((d) => d.linkedProtocol === 9001 || d.linkedProtocol === 9002)
        .map((d) => String(d.id)).sort());
  });

  test('passes a verification and an absence into their FGIS cards', async () => {
    const picked = ['verification-1', 'vocation-1'];
    for (const key of picked) await page.check(`#records tbody tr[data-key="${key}"] input`);
    await step(page, 'records', () => page.click('#records-send'),
      () => ['success', 'warning'].includes(document.querySelector('#records-progress').dataset.color));
    assert.equal(await page.textContent('#records-progress'), 'Подтверждено 2 из 2');
    const left = await page.$$eval('#records tbody tr', (trs) => trs.map((tr) => tr.dataset.key));
    for (const key of picked) assert.ok(!left.includes(key), `${key} still listed: ${left}`);

    const state = await (await fetch(new URL('/_sim/records', sim.page))).json();
    const saved = state.records.filter((r) => r.saved).map((r) => r.key).sort();
    assert.deepEqual(saved, picked);
    const instrument = state.instruments.find((i) => i.fid === 4101);
    assert.deepEqual(instrument.documents.map((d) => d.number),
      ['С-ВЯ/10-01-2023/1001', 'С-ВЯ/15-01-2024/2002']);
    const employee = state.employees.find((e) => e.fid === 5201);
    assert.deepEqual(employee.absences.map((a) => [a.from, a.to, a.reason]),
      [['01.07.2024', '14.07.2024', 1]]);
  });

  test('lists the FGIS directories and imports two instruments', async () => {
    await step(page, 'staff', () => page.click('#staff'),
      () => document.querySelector('#directory-status').dataset.count === '3');
    assert.equal(await page.textContent('#directory tbody tr:first-child td:nth-child(3)'), 'Сотрудник 1');
    await step(page, 'equipments', () => page.click('#import-list'),
      () => document.querySelector('#directory-status').dataset.count === '5');
    await page.check('#directory tbody tr[data-id="700001"] input');
    await page.check('#directory tbody tr[data-id="700002"] input');
    await step(page, 'import', () => page.click('#import'),
      () => document.querySelector('#directory-status').dataset.ok === 'true' &&
        document.querySelector('#directory-status').textContent.startsWith('Импортировано'));
    assert.equal(await page.textContent('#directory-progress'), 'Импортировано 2 из 2');
    const state = await (await fetch(new URL('/_sim/directories', sim.page))).json();
    assert.deepEqual(state.imported.map((i) => i.fid), [700001, 700002]);
    const described = await page.$$eval('#directory tbody tr', (trs) =>
      trs.filter((tr) => tr.cells[3].textContent !== '').map((tr) => tr.dataset.id));
    assert.deepEqual(described, ['700001', '700002']);
  });

  test('updates addresses, then sends the ticked protocol as the update asks', async () => {
    await page.fill('#addresses', '501, 503, 999');
    await page.check('#protocols tbody tr[data-id="9003"] input');
    await step(page, 'addresses', () => page.click('#address-send'),
      () => [...document.querySelectorAll('#results li')].some((li) => li.dataset.id === '9003'));
    assert.equal(await page.textContent('#address-progress'),
      'Завершено. Orvane не вернул адреса: 999');
    const addressed = await page.$$eval('#address-results li', (lis) => lis.map((li) => li.dataset.id));
    assert.deepEqual(addressed, ['501', '503']);
    const result = await page.$eval('#results li[data-id="9003"]', (li) => li.dataset.ok);
    assert.equal(result, 'true');
    // The page sent the protocol itself, after the update's last message.
    const log = await page.textContent('#log');
    assert.ok(log.indexOf('"nextFunc":"sendProt"') < log.lastIndexOf('→ {"cmd":"sendProt"'), log);
    const state = await (await fetch(new URL('/_sim/state', sim.page))).json();
    assert.ok(state.links.some((l) => l.protocolId === 9003), JSON.stringify(state.links));
  });
});
