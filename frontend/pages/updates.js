// Updates: the panel in the about dialog, the notice on the main screen, the
// confirmation before installing, and the settings' daily-check switch. All
// of them draw the UpdateState the program last gave.
import { call } from './bridge.js';
import { wireDialog } from './dom.js';

const $ = (id) => document.getElementById(id);

const PHASE_TEXT = {
  idle: 'Проверьте, доступна ли новая версия.',
  checking: 'Проверяем обновления…',
  current: 'Установлена последняя версия.',
  available: 'Готово к установке.',
  downloading: 'Скачиваем обновление…',
  waiting: 'Установка начнётся после завершения текущих операций.',
  installing: 'Устанавливаем обновление…',
  restarting: 'Устанавливаем обновление и перезапускаем приложение…',
  error: 'Не удалось обновить приложение.',
  failed: 'Не удалось установить обновление.',
  disabled: 'В этой сборке обновления недоступны.',
};
// From "available" on, the version on offer is what the phase is about.
const WITH_VERSION = new Set(['available', 'downloading', 'waiting', 'installing', 'restarting']);

let state = null;
let shown = null;
let fetching = false;
let acting = false;
// What the user put aside: a version offered, a failure read.
const dismissed = { version: null, failure: null };

function setError(text) {
  $('update-error').textContent = text;
  $('update-error').hidden = !text;
}

function drawPanel(s) {
  const phase = s.phase || 'idle';
  const panel = $('update-panel');
  panel.dataset.phase = phase;
  $('update-phase').textContent = s.message || PHASE_TEXT[phase] || PHASE_TEXT.idle;
  const withVersion = WITH_VERSION.has(phase) && !!s.version;
  $('update-version').hidden = !withVersion;
  $('update-version').textContent = withVersion ? `Версия ${s.version}` : '';
  $('update-notes').hidden = !(withVersion && s.notes);
  $('update-notes').textContent = withVersion ? s.notes ?? '' : '';
  $('update-system').hidden = !(phase === 'available' && s.systemPackage);
  $('update-install').hidden = !(phase === 'available' && !s.systemPackage);
  const busy = acting || ['checking', 'downloading', 'waiting', 'installing', 'restarting'].includes(phase);
  $('update-check').hidden = phase === 'disabled';
  $('update-check').disabled = busy;
  $('update-install').disabled = busy;
  const box = $('updates-check');
  box.checked = !!s.check;
  box.disabled = phase === 'disabled';
}

function drawNotice(s) {
  const notice = $('update-notice');
  const phase = s.phase;
  let text = '';
  let buttons = [];
  if (phase === 'available' && s.version && dismissed.version !== s.version) {
    text = s.systemPackage
      ? `Доступна версия ${s.version}. Обновите программу системным менеджером пакетов.`
      : `Доступна версия ${s.version}.`;
    buttons = [
      ['Посмотреть', () => openAbout()],
      ['Позже', () => { dismissed.version = s.version; drawNotice(state); }],
    ];
  } else if (phase === 'failed') {
    const message = s.message || PHASE_TEXT.failed;
    if (dismissed.failure !== message) {
      text = message;
      buttons = [['Закрыть', () => { dismissed.failure = message; drawNotice(state); }]];
    }
  }
  notice.hidden = !text;
  notice.replaceChildren();
  if (!text) return;
  const p = document.createElement('p');
  p.textContent = text;
  notice.append(p);
  for (const [label, act] of buttons) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'plain';
    b.textContent = label;
    b.addEventListener('click', act);
    notice.append(b);
  }
}

function draw(s) {
  if (!s) return;
  state = s;
  const json = JSON.stringify(s);
  if (json === shown) return;
  shown = json;
  drawPanel(s);
  drawNotice(s);
}

async function act(method, ...args) {
  if (acting) return null;
  acting = true;
  setError('');
  if (state) drawPanel(state);
  try {
    const next = await call('Desktop', method, ...args);
    shown = null;
    draw(next);
    return next;
  } catch (error) {
    setError(error.message);
    return null;
  } finally {
    acting = false;
    if (state) drawPanel(state);
  }
}

// One fetch at a time; the header already says when the program is gone.
export async function refreshUpdates() {
  if (fetching) return;
  fetching = true;
  try {
    draw(await call('Desktop', 'GetUpdates'));
  } catch {
    // Shown by the connection header.
  } finally {
    fetching = false;
  }
}

export function openAbout() {
  const about = $('about');
  if (!about.open) about.showModal();
  refreshUpdates();
}

export function wireUpdates() {
  wireDialog($('about'));
  const confirm = $('update-confirm');
  wireDialog(confirm);
  $('about-open').addEventListener('click', openAbout);
  $('update-check').addEventListener('click', () => act('CheckUpdates'));
  $('update-install').addEventListener('click', () => {
    if (!state?.version) return;
    confirm.dataset.version = state.version;
    $('update-confirm-title').textContent = `Установить версию ${state.version}?`;
    confirm.showModal();
  });
  $('update-confirm-yes').addEventListener('click', () => {
    const version = confirm.dataset.version;
    confirm.close();
    act('InstallUpdate', version);
  });
  const box = $('updates-check');
  box.addEventListener('change', async () => {
    $('updates-check-error').textContent = '';
    const wanted = box.checked;
    const next = await act('SetUpdates', wanted);
    if (!next) {
      box.checked = !wanted;
      $('updates-check-error').textContent = $('update-error').textContent;
    }
  });
}
