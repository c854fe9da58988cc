// The journal table: rows keyed by entry ID and rebuilt only when their
// entry changed, the search and the problems filter applied by hiding rows,
// the row menu, and the current journal swapped for an opened archive.
import { el, copyText, wireDialog } from './dom.js';
import {
  detailsText,
  entryDetails,
  entryTitle,
  formatTime,
  isProblem,
  matchesQuery,
  queryLines,
  resultLabel,
  searchText,
  sendAdvice,
  shortText,
} from './journal.js';
import { openExchanges } from './exchanges.js';

const $ = (id) => document.getElementById(id);

// Rows by entry ID: { json, tr, entry, haystack, problem }.
const rows = new Map();
let filter = { lines: [], problems: false };
// The current journal as the state last gave it, kept while an archive is
// shown so that going back needs no new copy of it.
let currentJournal = [];
let archive = null; // { name, journal } while an opened archive is shown

export function inArchive() {
  return archive !== null;
}

const STAFF_STEPS = [
  'Во ФГИС ФСА обновите роли сотрудников в разделе «Выполняемые функции»: Характеристики аккредитованных лиц → Сведения о работниках → ФИО сотрудника → Сведения о трудоустройстве → Редактировать → Выполняемые функции.',
  'Затем в Orvane откройте Лаборатория → Синхронизация → Настройки, нажмите «Сотрудники», затем «Связать по СНИЛС».',
  'После этого повторите отправку протокола.',
];

function staffBlock(issues) {
  return el(
    'div',
    { class: 'staff' },
    el('p', { text: 'Сотрудникам не хватает ролей во ФГИС ФСА:' }),
    el('ul', { class: 'staff-issues' }, issues.map((issue) => el(
      'li',
      {},
      el('span', { class: 'staff-name', text: issue.name || 'Сотрудник без ФИО' }),
      ` — роль «${issue.role}»`,
      issue.action ? ` ${issue.action}` : '',
    ))),
    el('p', { text: 'Как исправить:' }),
    el('ol', { class: 'staff-steps' }, STAFF_STEPS.map((text) => el('li', { text }))),
  );
}

function adviceBlock(entry, advice) {
  return el(
    'div',
    { class: 'advice', role: 'note' },
    el('p', { class: 'advice-title', text: advice.status ? `${advice.title} (HTTP ${advice.status})` : advice.title }),
    el('p', { class: 'result-text', text: entry.text }),
    el('p', { class: 'advice-text', text: advice.advice }),
  );
}

function resultBlock(entry) {
  if (entry.staffIssues?.length) return staffBlock(entry.staffIssues);
  const advice = sendAdvice(entry);
  if (advice) return adviceBlock(entry, advice);
  return entry.text ? el('div', { class: 'result-text', text: shortText(entry), title: entry.text }) : null;
}

function buildRow(entry) {
  const problem = isProblem(entry);
  const level = problem && entry.level === 'success' ? 'warning' : entry.level;
  const title = entryTitle(entry);
  const menu = el('button', {
    type: 'button',
    class: 'row-menu plain',
    'aria-haspopup': 'menu',
    'aria-label': `Действия: ${title}, ${formatTime(entry.updatedAt)}`,
    text: '⋯',
  });
  menu.addEventListener('click', (event) => {
    event.stopPropagation();
    openMenu(entry.id, menu);
  });
  const tr = el(
    'tr',
    { class: `level-${level || 'error'}`, 'data-id': entry.id, 'data-problem': problem ? 'true' : 'false' },
    el('td', { class: 'cell-time', text: formatTime(entry.updatedAt) }),
    el(
      'td',
      {},
      el('div', { class: 'op-title', text: title }),
      entryDetails(entry).map(([name, value]) =>
        el('div', { class: 'op-detail', text: name ? `${name} ${value}` : value })),
      entry.lab && el('div', { class: 'op-detail', text: entry.lab }),
    ),
    el('td', {}, el('div', { class: 'result-label', text: resultLabel(entry) }), resultBlock(entry)),
    el('td', { class: 'cell-menu' }, menu),
  );
  tr.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    openMenu(entry.id, menu, { x: event.clientX, y: event.clientY });
  });
  return tr;
}

function applyFilter(row) {
  const shown = (!filter.problems || row.problem) && matchesQuery(row.haystack, filter.lines);
  if (row.tr.hidden === shown) row.tr.hidden = !shown;
}

function updateCounts() {
  let problems = 0;
  let shown = 0;
  for (const row of rows.values()) {
    if (row.problem) problems++;
    if (!row.tr.hidden) shown++;
  }
  const count = $('problems-count');
  if (count.textContent !== String(problems)) count.textContent = String(problems);
  $('problems').setAttribute('aria-label', `Проблемы: ${problems}`);
  $('journal-empty').hidden = rows.size > 0;
  $('journal-none-found').hidden = rows.size === 0 || shown > 0;
}

// Brings the table in line with `entries` (newest first), touching only rows
// whose entry changed or that are out of place.
function draw(entries) {
  const body = $('journal');
  const seen = new Set();
  let previous = null;
  for (const entry of entries) {
    if (seen.has(entry.id)) continue;
    seen.add(entry.id);
    const json = JSON.stringify(entry);
    let row = rows.get(entry.id);
    if (!row || row.json !== json) {
      const tr = buildRow(entry);
      if (row) row.tr.replaceWith(tr);
      row = { json, tr, entry, haystack: searchText(entry), problem: isProblem(entry) };
      rows.set(entry.id, row);
      applyFilter(row);
    }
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
  updateCounts();
}

function redrawAll(entries) {
  for (const row of rows.values()) row.tr.remove();
  rows.clear();
  draw(entries);
}

// The state's journal; undefined when it is the one already drawn.
export function showJournal(journal) {
  if (journal === undefined) return;
  currentJournal = journal ?? [];
  if (!archive) draw(currentJournal);
}

export function showArchive(view) {
  archive = { name: view?.name ?? '', journal: view?.journal ?? [] };
  $('archive-bar').hidden = false;
  $('archive-name').textContent = archive.name;
  $('journal-title').textContent = 'Архив журнала';
  $('clear').disabled = true;
  $('export').disabled = true;
  redrawAll(archive.journal);
}

export function showCurrent() {
  archive = null;
  $('archive-bar').hidden = true;
  $('archive-name').textContent = '';
  $('journal-title').textContent = 'Журнал';
  $('clear').disabled = false;
  $('export').disabled = false;
  redrawAll(currentJournal);
}

// The newest entry the page shows of the current journal, which clearing
// takes as its limit: entries that came in since stay.
export function newestShownId() {
  return currentJournal[0]?.id ?? '';
}

function setFilter(next) {
  filter = { ...filter, ...next };
  for (const row of rows.values()) applyFilter(row);
  updateCounts();
}

// ---- row menu ---------------------------------------------------------------

let menuFor = null; // { id, opener }

function closeMenu(focusOpener = true) {
  const menu = $('row-menu');
  if (menu.hidden) return;
  menu.hidden = true;
  const opener = menuFor?.opener;
  menuFor = null;
  if (focusOpener && opener?.isConnected) opener.focus();
}

function openMenu(id, opener, at = null) {
  const menu = $('row-menu');
  menuFor = { id, opener };
  menu.hidden = false;
  const box = at ?? (() => {
    const r = opener.getBoundingClientRect();
    return { x: r.right - menu.offsetWidth, y: r.bottom + 2 };
  })();
  const x = Math.max(4, Math.min(box.x, window.innerWidth - menu.offsetWidth - 4));
  const y = Math.max(4, Math.min(box.y, window.innerHeight - menu.offsetHeight - 4));
  menu.style.left = `${x + window.scrollX}px`;
  menu.style.top = `${y + window.scrollY}px`;
  menu.querySelector('[role="menuitem"]').focus();
}

async function menuAction(action) {
  const target = menuFor && rows.get(menuFor.id);
  const opener = menuFor?.opener;
  closeMenu(action !== 'exchanges');
  if (!target) return;
  if (action === 'copy') {
    const copied = await copyText(detailsText(target.entry));
    note(copied ? 'Подробности записи скопированы.' : 'Не удалось скопировать подробности.');
  } else if (action === 'exchanges') {
    openExchanges(target.entry, archive !== null, opener);
  }
}

function wireMenu() {
  const menu = $('row-menu');
  menu.addEventListener('click', (event) => {
    const item = event.target.closest('[data-action]');
    if (item) menuAction(item.dataset.action);
  });
  menu.addEventListener('keydown', (event) => {
    const items = [...menu.querySelectorAll('[role="menuitem"]')];
    const at = items.indexOf(document.activeElement);
    if (event.key === 'Escape' || event.key === 'Tab') {
      event.preventDefault();
      closeMenu();
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      items[(at + step + items.length) % items.length].focus();
    } else if (event.key === 'Home' || event.key === 'End') {
      event.preventDefault();
      items[event.key === 'Home' ? 0 : items.length - 1].focus();
    }
  });
  document.addEventListener('click', (event) => {
    if (!menu.hidden && !menu.contains(event.target)) closeMenu(false);
  });
  window.addEventListener('blur', () => closeMenu(false));
}

// ---- toolbar ----------------------------------------------------------------

function note(text) {
  $('file-note').textContent = text;
}

// File actions run one at a time; the buttons say so while one runs.
let fileBusy = false;
async function fileAction(run) {
  if (fileBusy) return;
  fileBusy = true;
  const buttons = ['export', 'import', 'clear', 'archive-close'].map($);
  const was = buttons.map((b) => b.disabled);
  for (const b of buttons) b.disabled = true;
  try {
    await run();
  } finally {
    fileBusy = false;
    buttons.forEach((b, i) => { b.disabled = was[i]; });
    if (!archive) {
      $('clear').disabled = false;
      $('export').disabled = false;
    }
  }
}

export function wireTable({ call, refresh }) {
  wireMenu();
  const search = $('search');
  search.addEventListener('input', () => {
    // The box grows with the lines typed, up to a few.
    search.rows = Math.min(4, Math.max(1, search.value.split('\n').length));
    setFilter({ lines: queryLines(search.value) });
  });
  const problems = $('problems');
  problems.addEventListener('click', () => {
    const on = problems.getAttribute('aria-pressed') !== 'true';
    problems.setAttribute('aria-pressed', on ? 'true' : 'false');
    setFilter({ problems: on });
  });

  $('export').addEventListener('click', () => fileAction(async () => {
    note('');
    try {
      const name = await call('Desktop', 'ExportJournal');
      if (name) note(`Журнал сохранён в файл ${name}.`);
    } catch (error) {
      note(error.message);
    }
  }));

  $('import').addEventListener('click', () => fileAction(async () => {
    note('');
    try {
      const view = await call('Desktop', 'ImportJournal');
      if (view) showArchive(view);
    } catch (error) {
      note(error.message);
    }
  }));

  $('archive-close').addEventListener('click', () => fileAction(async () => {
    note('');
    try {
      await call('Desktop', 'CloseArchive');
    } catch (error) {
      note(error.message);
      return;
    }
    showCurrent();
    $('import').focus();
  }));

  const dialog = $('clear-confirm');
  wireDialog(dialog);
  $('clear').addEventListener('click', () => {
    $('clear-error').hidden = true;
    dialog.showModal();
  });
  $('clear-yes').addEventListener('click', () => fileAction(async () => {
    try {
      await call('Desktop', 'ClearJournal', newestShownId());
    } catch (error) {
      $('clear-error').textContent = error.message;
      $('clear-error').hidden = false;
      return;
    }
    dialog.close();
    note('Журнал очищен.');
    await refresh({ fresh: true });
  }));
}

