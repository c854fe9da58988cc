import { call, Unavailable } from './bridge.js';
import { el, replaceChildren } from './dom.js';
import {
  batchTitle,
  entryDetails,
  entryTitle,
  formatTime,
  isProblem,
  resultLabel,
  shortText,
} from './journal.js';
import { refreshUpdates } from './updates.js';

const REFRESH_MS = 1000;
const THEME_KEY = 'orvane-storage.theme';

const $ = (id) => document.getElementById(id);

// What was last drawn, as JSON, so a refresh redraws only what changed.
const drawn = { header: null, jobs: null, journalError: null, journalVersion: null };
// Journal rows by entry ID: the entry's JSON when drawn and its row.
const rows = new Map();

function applyTheme() {
  let theme = null;
  try {
    theme = localStorage.getItem(THEME_KEY);
  } catch {
    // No stored choice: the system's preference decides (style.css).
  }
  if (theme === 'light' || theme === 'dark') document.documentElement.dataset.theme = theme;
}

function hostOf(server) {
  try {
    return new URL(server).host;
  } catch {
    return server ?? '';
  }
}

function connectionCard(c) {
  const server = [hostOf(c.server), c.serverVersion].filter(Boolean).join(' ');
  const tooltip = c.minimumFendixVersion
    ? `${server}\nСервер Orvane требует Orvane Fendix не ниже ${c.minimumFendixVersion}`
    : server;
  return el(
    'div',
    { class: 'card', title: tooltip },
    el('h3', { class: 'card-title', text: c.name || 'Лаборатория' }),
    el('p', { class: 'card-line card-state-ok', text: 'ФГИС подключена' }),
    c.number && el('p', { class: 'card-line', text: c.number }),
    server && el('p', { class: 'card-line', text: server }),
  );
}

async function retryListener(button) {
  button.disabled = true;
  try {
    await call('Desktop', 'RetryListener');
  } catch {
    // The listener's error comes back with the state, under the card.
  }
  await refresh();
  button.disabled = false;
}

function statusCard(state) {
  const bridge = state.bridge ?? {};
  if (!bridge.running) {
    const advice = state.proxyBlocked
      ? 'Проверьте параметры прокси в настройках и сохраните изменения.'
      : 'Если открыта прежняя версия Orvane Fendix, она может занимать порт 1980: закройте её и повторите запуск.';
    const button = el('button', { type: 'button', text: 'Повторить запуск' });
    button.addEventListener('click', () => retryListener(button));
    return el(
      'div',
      { class: 'card' },
      el('h3', { class: 'card-title', text: 'Локальный агент недоступен' }),
      el('p', { class: 'card-line', text: advice }),
      button,
    );
  }
  if (bridge.authorizing) {
    return el('div', { class: 'card' },
      el('h3', { class: 'card-title', text: 'Проверяем сервер Orvane и сессию ФГИС' }));
  }
  if (bridge.authorizationError) {
    return el('div', { class: 'card' },
      el('h3', { class: 'card-title', text: 'Подключение не подтверждено' }));
  }
  if (bridge.browsers > 0) {
    return el('div', { class: 'card' },
      el('h3', { class: 'card-title', text: 'Ожидаем входа во ФГИС' }));
  }
  return el(
    'div',
    { class: 'card' },
    el('h3', { class: 'card-title', text: 'Подключение через Orvane' }),
    el('p', {
      class: 'card-line',
      text: 'Нажмите «Подключиться к локальному агенту» в разделе «ФГИС ФСА» сервиса лаборатории.',
    }),
  );
}

function drawHeader(state) {
  const bridge = state.bridge ?? {};
  const view = {
    bridge,
    error: state.error ?? '',
    proxyBlocked: !!state.proxyBlocked,
  };
  const json = JSON.stringify(view);
  if (json === drawn.header) return;
  drawn.header = json;

  const connections = bridge.connections ?? [];
  replaceChildren($('connection'),
    connections.length ? connections.map(connectionCard) : statusCard(state));

  const errors = [];
  for (const text of [view.error, bridge.authorizationError]) {
    if (text && !errors.includes(text)) errors.push(text);
  }
  replaceChildren($('connection-errors'), errors.map((text) => el('li', { text })));

  const notes = [];
  if (bridge.minimumServer9) notes.push(`${bridge.minimumServer9} или новее в линии 9`);
  if (bridge.minimumServer10) notes.push(`${bridge.minimumServer10} или новее в линии 10`);
  $('servers-note').textContent = notes.length
    ? `Поддерживаются серверы Orvane ${notes.join(', ')}.`
    : '';
}

function drawUnavailable() {
  const json = 'unavailable';
  if (drawn.header === json) return;
  drawn.header = json;
  replaceChildren($('connection'),
    el('div', { class: 'card' }, el('h3', { class: 'card-title', text: 'Агент недоступен' })));
  replaceChildren($('connection-errors'));
  $('servers-note').textContent = '';
}

function drawJobs(jobs) {
  const json = JSON.stringify(jobs ?? []);
  if (json === drawn.jobs) return;
  drawn.jobs = json;
  const list = $('activity');
  list.hidden = !jobs?.length;
  replaceChildren(list, (jobs ?? []).map((job) => el(
    'div',
    { class: 'job' },
    el('div', { class: 'job-title', text: batchTitle(job.command) }),
    el('div', { class: 'job-text', text: [job.text, job.lab].filter(Boolean).join(' · ') }),
    Number.isInteger(job.progress) &&
      el('progress', { max: '100', value: String(Math.min(100, Math.max(0, job.progress))) }),
  )));
}

function staffList(issues) {
  return el(
    'div',
    { class: 'staff' },
    el('p', { text: 'Сотрудникам не хватает ролей во ФГИС:' }),
    el('ul', { class: 'staff-issues' }, issues.map((issue) => el('li', {
      text: `${issue.name}: роль «${issue.role}»${issue.action ? ` (${issue.action})` : ''}`,
    }))),
    el('p', {
      text: 'Назначьте эти роли в личном кабинете ФГИС ФСА и повторите операцию.',
    }),
  );
}

function buildRow(entry) {
  const details = entryDetails(entry);
  const level = isProblem(entry) && entry.level === 'success' ? 'warning' : entry.level;
  return el(
    'tr',
    { class: `level-${level || 'error'}`, 'data-id': entry.id },
    el('td', { class: 'cell-time', text: formatTime(entry.updatedAt) }),
    el(
      'td',
      {},
      el('div', { class: 'op-title', text: entryTitle(entry) }),
      details.map(([name, value]) =>
        el('div', { class: 'op-detail', text: name ? `${name} ${value}` : value })),
      entry.lab && el('div', { class: 'op-detail', text: entry.lab }),
    ),
    el(
      'td',
      {},
      el('div', { class: 'result-label', text: resultLabel(entry) }),
      entry.staffIssues?.length
        ? staffList(entry.staffIssues)
        : entry.text && el('div', { class: 'result-text', text: shortText(entry) }),
    ),
  );
}

function drawJournal(journal, journalError) {
  if ((journalError ?? '') !== drawn.journalError) {
    drawn.journalError = journalError ?? '';
    $('journal-error').textContent = drawn.journalError;
    $('journal-error').hidden = !drawn.journalError;
  }
  // Left out of the state while it is the journal already drawn.
  if (journal === undefined) return;
  const body = $('journal');
  const seen = new Set();
  let previous = null;
  for (const entry of journal ?? []) {
    seen.add(entry.id);
    const json = JSON.stringify(entry);
    let row = rows.get(entry.id);
    if (!row || row.json !== json) {
      const tr = buildRow(entry);
      if (row) row.tr.replaceWith(tr);
      row = { json, tr };
      rows.set(entry.id, row);
    }
    // Keep journal order while touching only rows that are out of place.
    const expected = previous ? previous.nextSibling : body.firstChild;
    if (expected !== row.tr) body.insertBefore(row.tr, expected);
    previous = row.tr;
  }
  for (const [id, row] of rows) {
    if (!seen.has(id)) {
      row.tr.remove();
      rows.delete(id);
    }
  }
  $('journal-empty').hidden = rows.size > 0;
}

let refreshing = false;

async function refresh() {
  if (refreshing) return;
  refreshing = true;
  try {
    // Naming the journal already drawn spares copying a long one unchanged.
    const state = await call('Desktop', 'GetState', ...(drawn.journalVersion ? [drawn.journalVersion] : []));
    drawHeader(state);
    drawJobs(state.jobs);
    drawJournal(state.journal, state.journalError);
    drawn.journalVersion = state.journalVersion ?? null;
    await refreshUpdates();
    document.documentElement.dataset.state = 'ready';
  } catch (error) {
    if (error instanceof Unavailable) drawUnavailable();
  } finally {
    refreshing = false;
  }
}

async function loop() {
  await refresh();
  setTimeout(loop, REFRESH_MS);
}

async function start() {
  applyTheme();
  try {
    // A journal archive left open by an earlier load of the page is closed,
    // so the page starts on the current journal.
    await call('Desktop', 'CloseArchive');
  } catch (error) {
    if (error instanceof Unavailable) drawUnavailable();
  }
  loop();
}

start();
