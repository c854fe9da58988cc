// How journal entries and running jobs read on the page: titles of the
// commands, result labels, and which rows count as problems.

const COMMAND_TITLES = {
  compatibility: ['Проверка совместимости', ''],
  sendProt: ['Отправка протоколов', 'Отправка протокола'],
  publicPro: ['Публикация черновиков', 'Публикация протокола'],
  removeProt: ['Удаление черновиков', 'Удаление черновика'],
  getDrafts: ['Получение черновиков', ''],
  sendOtherData: ['Передача поверок и отсутствий', ''],
  updateAddress: ['Сверка адресов с ФИАС', ''],
  getStaff: ['Получение списка сотрудников', ''],
  getEquipments: ['Получение списка СИ', ''],
  importEquipments: ['Получение списка СИ для импорта', ''],
  importSI: ['Импорт СИ', ''],
};

export function batchTitle(command) {
  const titles = COMMAND_TITLES[command];
  if (titles) return titles[0];
  return command || 'Обмен данными';
}

// A per-item entry carries the ID of its batch; it is titled as one item
// where the command has an item title.
export function entryTitle(entry) {
  const titles = COMMAND_TITLES[entry.command];
  if (entry.batchId && titles?.[1]) return titles[1];
  return batchTitle(entry.command);
}

export function resultLabel(entry) {
  if (entry.notStarted) return entry.command === 'sendProt' ? 'Не отправлен' : 'Не начато';
  if (entry.uncertain) return 'Результат не подтверждён';
  if (entry.legacyAck) return 'Нет квитанции Orvane';
  switch (entry.level) {
    case 'success':
      return 'Выполнено';
    case 'warning':
      return 'Предупреждение';
    case 'running':
      return 'В работе';
    default:
      return 'Ошибка';
  }
}

export function isProblem(entry) {
  if (entry.notStarted || entry.uncertain || entry.legacyAck) return true;
  return entry.level !== 'success' && entry.level !== 'running';
}

// Long texts of rows that did not succeed are cut, counted in characters
// rather than UTF-16 units, so a cut never splits a character.
export function shortText(entry) {
  const text = entry.text ?? '';
  if (entry.level === 'success' && !isProblem(entry)) return text;
  const chars = Array.from(text);
  return chars.length > 155 ? `${chars.slice(0, 152).join('')}…` : text;
}

// The detail lines of the operation column: [name, value] pairs.
export function entryDetails(entry) {
  const details = [];
  const isEquipment = entry.command === 'importSI';
  const id = isEquipment ? entry.equipmentId : entry.protocolId;
  if (id) details.push(['ID', String(id)]);
  if (entry.externalId) details.push(['ФГИС', String(entry.externalId)]);
  if (isEquipment) {
    if (entry.equipmentName) details.push(['', entry.equipmentName]);
  } else if (entry.protocolNumber) {
    const number = entry.protocolNumber;
    details.push(['', number.startsWith('№') ? number : `№ ${number}`]);
  }
  return details;
}

export function formatTime(text) {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text ?? '';
  return date.toLocaleString('ru-RU', {
    day: '2-digit',
    month: '2-digit',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

// The text a query is compared in: lower case, "ё" read as "е", every run of
// white space one space.
export function normalizeSearch(text) {
  return String(text ?? '')
    .toLowerCase()
    .replaceAll('ё', 'е')
    .replace(/\s+/g, ' ')
    .trim();
}

// The query's lines, each normalised; empty lines ask for nothing.
export function queryLines(query) {
  return String(query ?? '')
    .split(/\r?\n/)
    .map(normalizeSearch)
    .filter((line) => line !== '');
}

// Everything a row shows or copies, as one normalised text.
export function searchText(entry) {
  const parts = [entryTitle(entry), resultLabel(entry), formatTime(entry.updatedAt)];
  for (const [name, value] of entryDetails(entry)) parts.push(name ? `${name} ${value}` : value);
  for (const [name, value] of copyDetails(entry)) parts.push(`${name} ${value}`);
  for (const issue of entry.staffIssues ?? []) parts.push(issue.name, issue.role, issue.action);
  return normalizeSearch(parts.join('\n'));
}

export function matchesQuery(haystack, lines) {
  return lines.every((line) => haystack.includes(line));
}

// The row's details as [name, value] pairs, as copied for support.
export function copyDetails(entry) {
  const lines = [
    ['Время', formatTime(entry.updatedAt)],
    ['Операция', entryTitle(entry)],
    ['Результат', resultLabel(entry)],
  ];
  const add = (name, value) => {
    if (value !== undefined && value !== null && value !== '' && value !== 0) lines.push([name, String(value)]);
  };
  add('ID операции', entry.id);
  if (entry.command === 'importSI') {
    add('ID СИ', entry.equipmentId);
    add('СИ', entry.equipmentName);
  } else {
    add('ID протокола', entry.protocolId);
    add('Номер протокола', entry.protocolNumber);
  }
  add('ID ФГИС', entry.externalId);
  add('Лаборатория', entry.lab);
  add('Сервер', entry.server);
  add('Текст', entry.text);
  const t = entry.technical ?? {};
  add('Метод', t.method);
  add('Путь', t.path);
  add('HTTP', t.status);
  add('Тип ответа', t.contentType);
  add('ID запроса', t.requestId);
  add('ID трассировки', t.traceId);
  return lines;
}

export function detailsText(entry) {
  return copyDetails(entry).map(([name, value]) => `${name}: ${value}`).join('\n');
}

// Failures of sending whose text names an FGIS draft or scan upload that
// FGIS refused or left unconfirmed: what happened, the HTTP status when the
// text names one, and what to do.
const SEND_ADVICE = [
  {
    marker: 'ФГИС отклонила создание черновика',
    title: 'ФГИС отклонила черновик',
    advice: 'Черновик во ФГИС не создан. Исправьте данные протокола в Orvane по тексту ошибки и отправьте протокол ещё раз.',
  },
  {
    marker: 'ФГИС не подтвердила создание черновика',
    title: 'ФГИС не подтвердила черновик',
    advice: 'Черновик мог быть создан во ФГИС. Отправьте протокол ещё раз: повторная отправка начнётся со сверки и не создаст второй черновик.',
  },
  {
    marker: 'ФГИС не подтвердила загрузку скана',
    title: 'ФГИС не приняла скан',
    advice: 'Проверьте скан протокола в Orvane (файл PDF открывается и не превышает допустимый размер) и отправьте протокол ещё раз.',
  },
];

export function sendAdvice(entry) {
  if (entry.command !== 'sendProt' || !isProblem(entry)) return null;
  const text = entry.text ?? '';
  const found = SEND_ADVICE.find((a) => text.includes(a.marker));
  if (!found) return null;
  const status = /\(HTTP (\d{3})\)/.exec(text)?.[1] ?? (entry.technical?.status ? String(entry.technical.status) : '');
  let advice = found.advice;
  if (status.startsWith('5')) advice += ' Ошибка на стороне ФГИС: если она повторяется, подождите и попробуйте позже.';
  return { title: found.title, status, advice };
}
