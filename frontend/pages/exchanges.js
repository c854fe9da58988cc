// The FGIS exchange viewer of one journal entry: the requests the entry's
// operation sent to FGIS, each with its status, identifiers and the start of
// the response body with its JSON keys marked.
import { call } from './bridge.js';
import { el, replaceChildren, copyText, wireDialog } from './dom.js';
import { entryTitle, formatTime } from './journal.js';

const BODY_LIMIT = 1500;
const $ = (id) => document.getElementById(id);

// The body's first BODY_LIMIT characters as nodes: JSON keys (a string
// followed by a colon) in marks of their own, the rest as plain text. The
// body is redacted text from FGIS and is never parsed as markup.
export function highlightedBody(text) {
  const chars = Array.from(text ?? '');
  const cut = chars.length > BODY_LIMIT;
  const shown = cut ? chars.slice(0, BODY_LIMIT).join('') : chars.join('');
  const nodes = [];
  let plain = '';
  let i = 0;
  while (i < shown.length) {
    if (shown[i] !== '"') {
      plain += shown[i++];
      continue;
    }
    let j = i + 1;
    while (j < shown.length && shown[j] !== '"') j += shown[j] === '\\' ? 2 : 1;
    const literal = shown.slice(i, Math.min(j + 1, shown.length));
    let k = j + 1;
    while (k < shown.length && /\s/.test(shown[k])) k++;
    if (j < shown.length && shown[k] === ':') {
      if (plain) nodes.push(plain);
      plain = '';
      nodes.push(el('span', { class: 'json-key', text: literal }));
    } else {
      plain += literal;
    }
    i = j + 1;
  }
  if (plain) nodes.push(plain);
  if (cut) nodes.push(el('span', { class: 'body-cut', text: '\n…' }));
  return nodes;
}

function exchangeLabel(exchange, index) {
  const status = exchange.status ? ` — HTTP ${exchange.status}` : '';
  return `${index + 1}. ${exchange.method ?? ''} ${exchange.path ?? ''}${status}`.trim();
}

function field(name, value) {
  if (value === undefined || value === null || value === '') return null;
  return [el('dt', { text: name }), el('dd', { text: String(value) })];
}

function exchangeView(exchange) {
  const body = exchange.responseBody ?? '';
  const copy = el('button', { type: 'button', class: 'plain', text: 'Скопировать ответ' });
  const copied = el('span', { class: 'note', role: 'status' });
  copy.addEventListener('click', async () => {
    copied.textContent = (await copyText(body)) ? 'Скопировано.' : 'Не удалось скопировать.';
  });
  return el(
    'div',
    { class: 'exchange' },
    el('dl', { class: 'exchange-fields' },
      field('Метод', exchange.method),
      field('Путь', exchange.path),
      field('HTTP', exchange.status),
      field('Тип ответа', exchange.contentType),
      field('ID запроса', exchange.requestId),
      field('ID трассировки', exchange.traceId)),
    el('div', { class: 'exchange-body-head' }, el('span', { text: 'Ответ ФГИС' }), copy, copied),
    el('pre', { class: 'exchange-body', tabindex: '0', 'aria-label': 'Ответ ФГИС' }, highlightedBody(body)),
  );
}

// What to say when nothing is stored, from whether the operation reached
// FGIS at all.
function nothingStored(entry) {
  if (entry.fgisRequested === false) return 'Операция не отправляла запросов во ФГИС.';
  if (entry.fgisRequested === true) {
    return 'Операция отправляла запросы во ФГИС, но их содержимое не сохранено.';
  }
  return 'Для этой записи обмен с ФГИС не сохранён.';
}

function render(entry, exchanges) {
  const body = $('exchanges-body');
  const omitted = exchanges.filter((e) => Number(e.omitted) > 0)
    .reduce((sum, e) => sum + Number(e.omitted), 0);
  const list = exchanges.filter((e) => !(Number(e.omitted) > 0));
  const parts = [];
  if (omitted > 0) {
    parts.push(el('p', { class: 'note', text: `Более ранние запросы не сохранены: ${omitted}.` }));
  }
  if (!list.length) {
    parts.push(el('p', { class: 'empty', text: nothingStored(entry) }));
    replaceChildren(body, parts);
    return;
  }
  const shown = el('div', { class: 'exchange-shown' });
  if (list.length > 1) {
    const select = el('select', { id: 'exchange-select' },
      list.map((e, i) => el('option', { value: String(i), text: exchangeLabel(e, i) })));
    // The newest request is the one most likely asked about.
    select.value = String(list.length - 1);
    select.addEventListener('change', () => replaceChildren(shown, exchangeView(list[Number(select.value)])));
    parts.push(el('label', { class: 'exchange-select' }, el('span', { text: `Запрос (${list.length}): ` }), select));
  }
  replaceChildren(shown, exchangeView(list[list.length - 1]));
  parts.push(shown);
  replaceChildren(body, parts);
}

let asked = 0;

export async function openExchanges(entry, fromArchive, opener) {
  const dialog = $('exchanges');
  const ticket = ++asked;
  $('exchanges-subject').textContent = `${entryTitle(entry)} · ${formatTime(entry.updatedAt)}`;
  replaceChildren($('exchanges-body'), el('p', { class: 'note', text: 'Загружаем…' }));
  if (!dialog.open) dialog.showModal();
  dialog.returnFocus = opener;
  try {
    const exchanges = await call('Desktop', fromArchive ? 'GetArchiveExchanges' : 'GetExchanges', entry.id);
    if (ticket !== asked) return;
    render(entry, Array.isArray(exchanges) ? exchanges : []);
  } catch (error) {
    if (ticket !== asked) return;
    replaceChildren($('exchanges-body'), el('p', { class: 'alert', role: 'alert', text: error.message }));
  }
}

export function wireExchanges() {
  const dialog = $('exchanges');
  wireDialog(dialog);
  dialog.addEventListener('close', () => {
    if (dialog.returnFocus?.isConnected) dialog.returnFocus.focus();
  });
}
