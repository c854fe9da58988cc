import { call, Unavailable } from './bridge.js';
import { el, replaceChildren } from './dom.js';
import { batchTitle } from './journal.js';
import { showJournal, wireTable } from './table.js';
import { wireExchanges } from './exchanges.js';
import { showSettings, wireSettings } from './settings.js';
import { refreshUpdates, wireUpdates } from './updates.js';

const REFRESH_MS = 1000;
const THEME_KEY = 'orvane-storage.theme';

const $ = (id) => document.getElementById(id);

// What was last drawn, as JSON, so a refresh redraws only what changed.
const drawn = { header: null, jobs: null, journalError: null, journalVersion: null };

// ---- theme ------------------------------------------------------------------

const darkQuery = window.matchMedia?.('(prefers-color-scheme: dark)');

function storedTheme() {
  try {
    const theme = localStorage.getItem(THEME_KEY);
    return theme === 'light' || theme === 'dark' ? theme : null;
  } catch {
    return null;
  }
}

// The stored choice, else the system's preference (which style.css follows
// by itself while no choice is stored).
// Set when the choice could not be stored, so it lasts for this page.
let unstoredTheme = null;

// The stored choice, else the system's preference (which style.css follows
// by itself while no choice is stored).
function currentTheme() {
  return storedTheme() ?? unstoredTheme ?? (darkQuery?.matches ? 'dark' : 'light');
}

function applyTheme() {
  const chosen = storedTheme() ?? unstoredTheme;
  if (chosen) document.documentElement.dataset.theme = chosen;
  else delete document.documentElement.dataset.theme;
  const dark = currentTheme() === 'dark';
  const toggle = $('theme-toggle');
  toggle.textContent = dark ? 'Светлая тема' : 'Тёмная тема';
}

function toggleTheme() {
  const next = currentTheme() === 'dark' ? 'light' : 'dark';
  try {
    localStorage.setItem(THEME_KEY, next);
  } catch {
    unstoredTheme = next;
  }
  applyTheme();
}

// ---- sections ---------------------------------------------------------------

function showSection(name) {
  const journal = name === 'journal';
  $('journal-section').hidden = !journal;
  $('settings-section').hidden = journal;
  for (const [id, on] of [['tab-journal', journal], ['tab-settings', !journal]]) {
    if (on) $(id).setAttribute('aria-current', 'page');
    else $(id).removeAttribute('aria-current');
  }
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
  await refresh({ fresh: true });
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
    { class: 'job', 'data-id': job.id, 'data-command': job.command },
    el('div', { class: 'job-title', text: batchTitle(job.command) }),
    el('div', { class: 'job-text', text: [job.text, job.lab].filter(Boolean).join(' · ') }),
    Number.isInteger(job.progress) &&
      el('progress', {
        max: '100',
        value: String(Math.min(100, Math.max(0, job.progress))),
        'aria-label': `${batchTitle(job.command)}: ${Math.min(100, Math.max(0, job.progress))}%`,
      }),
  )));
}

function drawJournalError(journalError) {
  if ((journalError ?? '') === drawn.journalError) return;
  drawn.journalError = journalError ?? '';
  $('journal-error').textContent = drawn.journalError;
  $('journal-error').hidden = !drawn.journalError;
}

let refreshing = null;

// One state refresh at a time; a caller that comes while one runs gets that
// one's state, or with `fresh` a state asked for after that one.
export async function refresh({ fresh = false } = {}) {
  if (refreshing && fresh) await refreshing;
  if (!refreshing) refreshing = refreshOnce().finally(() => { refreshing = null; });
  return refreshing;
}

async function refreshOnce() {
  try {
    // Naming the journal already drawn spares copying a long one unchanged.
    const state = await call('Desktop', 'GetState', ...(drawn.journalVersion ? [drawn.journalVersion] : []));
    drawHeader(state);
    drawJobs(state.jobs);
    drawJournalError(state.journalError);
    showJournal(state.journal);
    drawn.journalVersion = state.journalVersion ?? null;
    showSettings(state.settings);
    document.documentElement.dataset.state = 'ready';
    return state;
  } catch (error) {
    if (error instanceof Unavailable) drawUnavailable();
    return null;
  }
}

function every(ms, task) {
  const run = async () => {
    await task();
    setTimeout(run, ms);
  };
  run();
}

async function start() {
  applyTheme();
  darkQuery?.addEventListener?.('change', applyTheme);
  $('theme-toggle').addEventListener('click', toggleTheme);
  $('tab-journal').addEventListener('click', () => showSection('journal'));
  $('tab-settings').addEventListener('click', () => showSection('settings'));
  wireTable({ call, refresh });
  wireExchanges();
  wireSettings(refresh);
  wireUpdates();
  try {
    // A journal archive left open by an earlier load of the page is closed,
    // so the page starts on the current journal.
    await call('Desktop', 'CloseArchive');
  } catch (error) {
    if (error instanceof Unavailable) drawUnavailable();
  }
  await refresh();
  showSection('journal');
  every(REFRESH_MS, () => refresh());
  every(REFRESH_MS, refreshUpdates);
}

start();
