// The update block: what the last check found, the daily-check switch and,
// for a copy the user owns, the button that installs the offered version.
import { call } from './bridge.js';
import { el, replaceChildren } from './dom.js';

let shown = null;
let busy = false;

async function act(method, ...args) {
  if (busy) return;
  busy = true;
  try {
    draw(await call('Desktop', method, ...args));
  } catch (error) {
    // The refusal's text is the one to show until the next state arrives.
    replaceChildren(document.getElementById('updates-error'), String(error?.message ?? error));
  } finally {
    busy = false;
  }
}

function draw(state) {
  const json = JSON.stringify(state);
  if (json === shown) return;
  shown = json;
  const box = document.getElementById('updates');
  box.hidden = false;
  const parts = [el('p', { class: 'updates-message', text: state.message || 'Обновления ещё не проверялись.' })];
  if (state.version) {
    parts.push(el('p', { class: 'updates-version', text: `Версия ${state.version}` }));
    if (state.notes) parts.push(el('p', { class: 'updates-notes', text: state.notes }));
  }
  if (state.phase === 'available' && state.systemPackage) {
    parts.push(el('p', {
      class: 'note',
      text: 'Fendix установлен системным менеджером пакетов: обновите его средствами системы, например через apt.',
    }));
  } else if (state.phase === 'available') {
    parts.push(el('button', { type: 'button', text: `Установить ${state.version}`, onclick: () => act('InstallUpdate', state.version) }));
  }
  if (state.phase !== 'disabled') {
    parts.push(
      el('button', { type: 'button', text: 'Проверить сейчас', onclick: () => act('CheckUpdates') }),
      el('label', {},
        el('input', { type: 'checkbox', checked: state.check, onchange: (e) => act('SetUpdates', e.target.checked) }),
        ' Проверять ежедневно'),
    );
  }
  parts.push(el('p', { id: 'updates-error', class: 'alert' }));
  replaceChildren(box, parts);
}

export async function refreshUpdates() {
  try {
    draw(await call('Desktop', 'GetUpdates'));
  } catch {
    // The header already shows when the program cannot be reached.
  }
}
