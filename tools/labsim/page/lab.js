// The lab web service's side of the bridge, played against the simulator:
// connect with the simulated lab's code, list FGIS drafts, send protocols,
// publish or delete drafts, pass verification records and absences to FGIS,
// list the FGIS directories and import instruments, update addresses (and
// send protocols right after, as the lab's page does), stop a command, and show every message the bridge sends. Whatever comes
// from outside is put on the page as text only.

const $ = (id) => document.getElementById(id);
const defaultBridge = 'ws://127.0.0.1:1980/';

let socket = null;
let attempts = 0;
let batches = 0;
let otherBatches = 0;
let directoryRequests = 0;
// The protocols to send once an address update announces sending next.
let sendAfterAddresses = [];

function bridgeAddress() {
  const given = new URLSearchParams(location.search).get('bridge');
  return given || defaultBridge;
}

// The bridge sends progress texts escaped for HTML; they are shown as text.
function unescapeHtml(text) {
  return String(text)
    .replaceAll('&lt;', '<')
    .replaceAll('&gt;', '>')
    .replaceAll('&#39;', "'")
    .replaceAll('&#34;', '"')
    .replaceAll('&quot;', '"')
    .replaceAll('&amp;', '&');
}

function cell(text) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '' : String(text);
  return td;
}

function setStatus(text, state) {
  $('status').textContent = text;
  $('status').dataset.state = state;
}

function log(direction, message) {
  const line = `${direction} ${JSON.stringify(message)}\n`;
  $('log').append(document.createTextNode(line));
  $('log').scrollTop = $('log').scrollHeight;
}

function showError(text) {
  const li = document.createElement('li');
  li.textContent = text;
  $('errors').append(li);
}

function send(message) {
  if (!socket || socket.readyState !== WebSocket.OPEN) {
    showError('Нет связи с мостом: сначала подключитесь');
    return false;
  }
  log('→', message);
  socket.send(JSON.stringify(message));
  return true;
}

// Opens the bridge connection once; `then` runs when it is open.
function withSocket(then) {
  if (socket && socket.readyState === WebSocket.OPEN) return then();
  if (socket && socket.readyState === WebSocket.CONNECTING) return;
  setStatus('Соединение с мостом…', 'opening');
  socket = new WebSocket($('bridge').value.trim());
  socket.addEventListener('open', () => then());
  socket.addEventListener('message', (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      log('←', String(event.data));
      return;
    }
    log('←', message);
    handle(message);
  });
  socket.addEventListener('close', () => {
    setStatus('Нет связи с мостом', 'closed');
    socket = null;
  });
  socket.addEventListener('error', () => showError('Мост недоступен по адресу ' + $('bridge').value));
}

async function connect() {
  let message;
  try {
    const reply = await fetch('/_sim/connect');
    message = await reply.json();
  } catch (e) {
    showError('Симулятор не выдал код подключения: ' + e);
    return;
  }
  message.attemptId = 'page-' + ++attempts;
  withSocket(() => {
    setStatus('Подключение к лаборатории…', 'connecting');
    send(message);
  });
}

function handle(m) {
  switch (m.cmd) {
    case 'changeStatus':
      if (m.connect && m.info) {
        setStatus(`Подключено: ${m.info.name} (${m.info.number})`, 'connected');
      } else {
        setStatus(m.session_is_over ? 'Сессия ФГИС завершена' : 'Не подключено', 'disconnected');
      }
      break;
    case 'error':
      showError(String(m.mess ?? ''));
      if ($('status').dataset.state === 'connecting') setStatus('Подключение не удалось', 'error');
      break;
    case 'editMessage': {
      // Each table has its own progress box, found by the batch's messID.
      const box = progressBox(String(m.messID ?? ''));
      box.hidden = false;
      box.textContent = unescapeHtml(m.mess ?? '');
      box.dataset.color = m.color ?? '';
      if (m.nextFunc === 'sendProt') sendAfterUpdate();
      break;
    }
    case 'StaffListFSA':
    case 'SIListFSA':
    case 'SIImportFSA':
      showDirectory(m);
      break;
    case 'SISuccessImportFSA':
    case 'SIErrorImportFSA':
      describeInstrument(m.id, m.ok === true ? `импортировано, ID ${m.localId}` : String(m.title ?? ''));
      break;
    case 'SIImportDoneFSA':
      $('directory-status').textContent = `Импортировано ${m.imported} из ${m.total}` +
        (m.title ? `: ${m.title}` : '');
      $('directory-status').dataset.ok = String(m.ok === true);
      break;
    case 'updAddress':
      for (const [key, a] of Object.entries(m.list ?? {})) {
        const li = document.createElement('li');
        li.dataset.id = key;
        li.textContent = `${key}: ${a?.fullAddress ?? ''}`;
        $('address-results').append(li);
      }
      break;
    case 'getDrafts':
      if (m.status === 'loading') $('drafts-status').textContent = 'Загрузка…';
      if (m.status === 'loaded') showDrafts(Array.isArray(m.rows) ? m.rows : []);
      break;
    case 'getDraft':
      send({ cmd: 'getDrafts', limit: 100 });
      break;
    case 'protocolResult':
      showResult(m);
      // Publishing and deleting change the lab's protocols too.
      if (m.operation !== 'sendProt') loadProtocols();
      break;
    case 'removeRow':
      if (m.tab === 'FGISdraftList') {
        for (const tr of $('drafts-table').tBodies[0].rows) {
          if (tr.dataset.id === String(m.id)) tr.remove();
        }
      }
      if (m.tab === 'FGISOtherList') recordRow(m.id)?.remove();
      break;
    case 'setData':
      if (m.tab === 'FGISOtherList') {
        describeRecord(m.id, m.val);
      } else {
        loadProtocols();
      }
      break;
    case 'changeIco':
      loadProtocols();
      break;
  }
}

function progressBox(messID) {
  if (messID.startsWith('other-')) return $('records-progress');
  if (messID.startsWith('import-')) return $('directory-progress');
  if (messID.startsWith('addr-')) return $('address-progress');
  return $('progress');
}

// A directory reply: staff or instruments, or the error it carries.
function showDirectory(m) {
  const body = $('directory').tBodies[0];
  body.replaceChildren();
  const rows = Array.isArray(m.list) ? m.list : [];
  for (const row of rows) {
    const tr = document.createElement('tr');
    tr.dataset.id = String(row.id);
    const pick = document.createElement('td');
    if (m.cmd !== 'StaffListFSA') {
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.value = String(row.id);
      pick.append(box);
    }
    tr.append(pick, cell(row.id), cell(row.name ?? row.fio), cell(''));
    body.append(tr);
  }
  const failure = m.ok === true ? '' : String(m.mess ?? m.title ?? '');
  $('directory-status').textContent = failure || `Записей: ${rows.length}`;
  $('directory-status').dataset.count = String(rows.length);
  $('directory-status').dataset.ok = String(m.ok === true);
}

function describeInstrument(id, text) {
  const row = [...$('directory').tBodies[0].rows].find((tr) => tr.dataset.id === String(id));
  if (row) row.cells[3].textContent = text;
}

function listDirectory(cmd) {
  send({ cmd, requestId: 'directory-' + String(++directoryRequests).padStart(4, '0') });
}

function importSelected() {
  const ids = [...$('directory').querySelectorAll('tbody input:checked')].map((c) => Number(c.value));
  if (ids.length === 0) {
    showError('Выберите СИ для импорта');
    return;
  }
  send({ cmd: 'importSI', list: ids, messID: 'import-' + String(++directoryRequests).padStart(4, '0') });
}

function addressIds() {
  return $('addresses').value.split(/[\s,]+/).filter((s) => s !== '').map(Number);
}

// "updateAddress"; with `thenSend`, the ticked protocols are sent when the
// update's last message says so.
function updateAddresses(thenSend) {
  $('address-results').replaceChildren();
  const message = { cmd: 'updateAddress', list: addressIds(), messID: 'addr-' + ++batches };
  if (thenSend) {
    sendAfterAddresses = [...$('protocols').querySelectorAll('tbody input:checked')]
      .map((c) => Number(c.value));
    if (sendAfterAddresses.length === 0) {
      showError('Выберите протоколы для отправки');
      return;
    }
    message.next = 'sendProt';
  }
  send(message);
}

function sendAfterUpdate() {
  const ids = sendAfterAddresses;
  sendAfterAddresses = [];
  if (ids.length === 0) return;
  $('results').replaceChildren();
  send({ cmd: 'sendProt', list: ids, messID: 'send-' + ++batches });
}

function showDrafts(rows) {
  const body = $('drafts-table').tBodies[0];
  body.replaceChildren();
  for (const row of rows) {
    const tr = document.createElement('tr');
    tr.dataset.id = String(row.id);
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = String(row.id);
    const pick = document.createElement('td');
    pick.append(box);
    tr.append(pick, cell(row.id), cell(row.prnum), cell(row.pdate), cell(row.cname),
      cell(row.protocolId));
    body.append(tr);
  }
  $('drafts-status').textContent = `Черновиков: ${rows.length}`;
  $('drafts-status').dataset.count = String(rows.length);
}

function showResult(m) {
  const li = document.createElement('li');
  li.dataset.id = String(m.id);
  li.dataset.ok = String(m.ok === true);
  const parts = [`${m.protocolNumber ?? m.id}: ${m.message ?? ''}`];
  if (m.externalId) parts.push(`черновик ФГИС ${m.externalId}`);
  if (m.uncertain) parts.push('нужна сверка');
  if (m.notStarted) parts.push('не начат');
  li.textContent = parts.join(' — ');
  $('results').append(li);
}

async function loadProtocols() {
  let state;
  try {
    state = await (await fetch('/_sim/state')).json();
  } catch (e) {
    showError('Симулятор не выдал протоколы: ' + e);
    return;
  }
  const body = $('protocols').tBodies[0];
  const checked = new Set([...body.querySelectorAll('input:checked')].map((c) => c.value));
  body.replaceChildren();
  for (const p of state.protocols ?? []) {
    const tr = document.createElement('tr');
    tr.dataset.id = String(p.id);
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = String(p.id);
    box.checked = checked.has(box.value);
    const pick = document.createElement('td');
    pick.append(box);
    tr.append(pick, cell(p.id), cell(p.number), cell(p.date), cell(p.customer), cell(p.status),
      cell(p.fid || ''));
    body.append(tr);
  }
}

function sendSelected() {
  const ids = [...$('protocols').querySelectorAll('tbody input:checked')].map((c) => Number(c.value));
  if (ids.length === 0) {
    showError('Выберите протоколы для отправки');
    return;
  }
  $('results').replaceChildren();
  send({ cmd: 'sendProt', list: ids, messID: 'send-' + ++batches });
}

// "publicPro" or "removeProt" for the drafts ticked in the draft table.
function changeSelectedDrafts(cmd) {
  const ids = [...$('drafts-table').querySelectorAll('tbody input:checked')]
    .map((c) => Number(c.value));
  if (ids.length === 0) {
    showError('Выберите черновики ФГИС');
    return;
  }
  $('results').replaceChildren();
  send({ cmd, list: ids, messID: 'drafts-' + ++batches });
}

function recordRow(key) {
  return [...$('records').tBodies[0].rows].find((tr) => tr.dataset.key === String(key));
}

function describeRecord(key, text) {
  const row = recordRow(key);
  if (!row) return;
  row.dataset.failed = 'true';
  row.cells[6].textContent = String(text ?? '');
}

// The records the lab server has not yet been told FGIS holds.
async function loadRecords() {
  let state;
  try {
    state = await (await fetch('/_sim/records')).json();
  } catch (e) {
    showError('Симулятор не выдал поверки и отсутствия: ' + e);
    return;
  }
  const body = $('records').tBodies[0];
  body.replaceChildren();
  for (const r of state.records ?? []) {
    if (r.saved) continue;
    const tr = document.createElement('tr');
    tr.dataset.key = String(r.key);
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.value = String(r.key);
    const pick = document.createElement('td');
    pick.append(box);
    const kind = r.kind === 'verification' ? 'Поверка' : 'Отсутствие';
    tr.append(pick, cell(`${kind} ${r.id}`), cell(r.fid), cell(r.nsvid), cell(`${r.vStart} – ${r.vEnd}`),
      cell(r.reason), cell(''));
    body.append(tr);
  }
}

function sendRecords() {
  const keys = [...$('records').querySelectorAll('tbody input:checked')].map((c) => c.value);
  if (keys.length === 0) {
    showError('Выберите записи для передачи');
    return;
  }
  send({ cmd: 'sendOtherData', list: keys, messID: 'other-' + ++otherBatches });
}

$('bridge').value = bridgeAddress();
$('connect').addEventListener('click', connect);
$('disconnect').addEventListener('click', () => send({ cmd: 'disconnect' }));
$('drafts').addEventListener('click', () => send({ cmd: 'getDrafts', limit: 100 }));
$('send').addEventListener('click', sendSelected);
$('publish').addEventListener('click', () => changeSelectedDrafts('publicPro'));
$('remove').addEventListener('click', () => changeSelectedDrafts('removeProt'));
$('stop').addEventListener('click', () => send({ cmd: 'stop' }));
$('reload').addEventListener('click', loadProtocols);
$('records-reload').addEventListener('click', loadRecords);
$('records-send').addEventListener('click', sendRecords);
$('staff').addEventListener('click', () => listDirectory('getStaff'));
$('equipments').addEventListener('click', () => listDirectory('getEquipments'));
$('import-list').addEventListener('click', () => listDirectory('importEquipments'));
$('import').addEventListener('click', importSelected);
$('address-update').addEventListener('click', () => updateAddresses(false));
$('address-send').addEventListener('click', () => updateAddresses(true));
loadProtocols();
loadRecords();
