// How journal entries read on the Fendix page: labels, which rows are
// problems, the cut of long texts, the search's comparison, and the advice
// for refused or unconfirmed FGIS drafts and scans.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  detailsText,
  entryDetails,
  entryTitle,
  isProblem,
  matchesQuery,
  normalizeSearch,
  queryLines,
  resultLabel,
  searchText,
  sendAdvice,
  shortText,
} from '../pages/journal.js';

test('result labels, first match wins, and which rows are problems', () => {
  const cases = [
    [{ command: 'sendProt', notStarted: true, uncertain: true, level: 'error' }, 'Не отправлен', true],
    [{ command: 'publicPro', notStarted: true, level: 'error' }, 'Не начато', true],
    [{ command: 'sendProt', uncertain: true, legacyAck: true, level: 'success' }, 'Результат не подтверждён', true],
    [{ command: 'sendProt', legacyAck: true, level: 'success' }, 'Нет квитанции Orvane', true],
    [{ command: 'sendProt', level: 'success' }, 'Выполнено', false],
    [{ command: 'sendProt', level: 'warning' }, 'Предупреждение', true],
    [{ command: 'sendProt', level: 'running' }, 'В работе', false],
    [{ command: 'sendProt', level: 'strange' }, 'Ошибка', true],
    [{ command: 'sendProt' }, 'Ошибка', true],
  ];
  for (const [entry, label, problem] of cases) {
    assert.equal(resultLabel(entry), label, JSON.stringify(entry));
    assert.equal(isProblem(entry), problem, JSON.stringify(entry));
  }
});

test('titles of batches, items and unknown commands', () => {
  assert.equal(entryTitle({ command: 'sendProt' }), 'Отправка протоколов');
  assert.equal(entryTitle({ command: 'sendProt', batchId: 'B' }), 'Отправка протокола');
  assert.equal(entryTitle({ command: 'getDrafts', batchId: 'B' }), 'Получение черновиков');
  assert.equal(entryTitle({ command: 'fancyNew' }), 'fancyNew');
  assert.equal(entryTitle({ command: '' }), 'Обмен данными');
});

test('detail lines name protocols and equipment the way each command does', () => {
  assert.deepEqual(entryDetails({ command: 'sendProt', protocolId: 9001, externalId: 31, protocolNumber: 'А-1' }),
    [['ID', '9001'], ['ФГИС', '31'], ['', '№ А-1']]);
  assert.deepEqual(entryDetails({ command: 'sendProt', protocolNumber: '№ 5' }), [['', '№ 5']]);
  assert.deepEqual(entryDetails({ command: 'importSI', protocolId: 1, equipmentId: 77, equipmentName: 'Весы' }),
    [['ID', '77'], ['', 'Весы']]);
  const copied = detailsText({ command: 'sendProt', id: 'OP:9001', protocolId: 9001, text: 'x', technical: { status: 502, requestId: 'r-1' } });
  assert.match(copied, /^ID протокола: 9001$/m);
  assert.match(copied, /^HTTP: 502$/m);
  assert.match(copied, /^ID запроса: r-1$/m);
});

test('texts of rows that did not succeed are cut at 155 characters, not inside a character', () => {
  const long = '😀'.repeat(200);
  const cut = shortText({ level: 'error', text: long });
  assert.equal(Array.from(cut).length, 153);
  assert.ok(cut.endsWith('…'));
  assert.equal(Array.from(cut.slice(0, -1)).length, 152);
  const exact = 'я'.repeat(155);
  assert.equal(shortText({ level: 'error', text: exact }), exact);
  assert.equal(shortText({ level: 'success', text: long }), long);
  // A success that still counts as a problem is cut like a failure.
  assert.equal(Array.from(shortText({ level: 'success', legacyAck: true, text: long })).length, 153);
});

test('search: lower case, ё as е, white space collapsed, every line of the query', () => {
  assert.equal(normalizeSearch('  Ёлка\t\n  ЗЕЛЁНАЯ  '), 'елка зеленая');
  assert.deepEqual(queryLines('ОТПРАВКА   протокола\n\n  9001 \r\n'), ['отправка протокола', '9001']);
  const row = searchText({ command: 'sendProt', batchId: 'B', protocolId: 9001, level: 'success', text: 'Черновик  создан\nи связан' });
  const cases = [
    ['отправка протокола', true],
    ['ВЫПОЛНЁНО', true],
    ['черновик создан и связан', true],
    ['ID 9001\nвыполнено', true],
    ['9001\n9002', false],
    ['ошибка', false],
    ['', true],
  ];
  for (const [query, shown] of cases) assert.equal(matchesQuery(row, queryLines(query)), shown, query);
});

test('advice for refused or unconfirmed drafts and scans of sending only', () => {
  const cases = [
    [{ command: 'sendProt', level: 'error', text: 'Протокол № 1. ФГИС отклонила создание черновика (HTTP 422). Поле не заполнено' },
      'ФГИС отклонила черновик', '422'],
    [{ command: 'sendProt', level: 'error', uncertain: true, text: 'ФГИС не подтвердила создание черновика (HTTP 502). Повторный запуск начнётся со сверки' },
      'ФГИС не подтвердила черновик', '502'],
    [{ command: 'sendProt', level: 'error', text: 'ФГИС не подтвердила загрузку скана', technical: { status: 413 } },
      'ФГИС не приняла скан', '413'],
    [{ command: 'sendProt', level: 'error', text: 'ФГИС не подтвердила загрузку скана' }, 'ФГИС не приняла скан', ''],
  ];
  for (const [entry, title, status] of cases) {
    const advice = sendAdvice(entry);
    assert.equal(advice?.title, title, entry.text);
    assert.equal(advice.status, status, entry.text);
  }
  assert.match(sendAdvice(cases[1][0]).advice, /подождите/);
  // Neither another command, nor a success, nor another failure.
  assert.equal(sendAdvice({ command: 'publicPro', level: 'error', text: cases[0][0].text }), null);
  assert.equal(sendAdvice({ command: 'sendProt', level: 'success', text: cases[0][0].text }), null);
  assert.equal(sendAdvice({ command: 'sendProt', level: 'error', text: 'Orvane не выдал сканы протоколов' }), null);
});
