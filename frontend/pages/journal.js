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
