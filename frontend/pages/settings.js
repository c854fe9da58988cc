// The settings form: the proxy card with its check, trusted certificates and
// connection sources. The form holds what the user edits; the state's
// settings fill it only while nothing is being edited.
import { call } from './bridge.js';

const $ = (id) => document.getElementById(id);

let saved = null; // the settings record last drawn from the state
let editing = false; // the user changed something since the form was filled
let checkTicket = 0; // raised by every check and every edit
let saving = false;
let refreshState = async () => {};

const CHECK_TEXT = { idle: 'Проверить', running: 'Проверка…', ok: 'ФГИС доступна', failed: 'Ошибка' };

function fields() {
  return {
    enabled: $('proxy-enabled'),
    protocol: $('proxy-protocol'),
    host: $('proxy-host'),
    port: $('proxy-port'),
    auth: $('proxy-auth'),
    username: $('proxy-username'),
    password: $('proxy-password'),
  };
}

// Whether the stored password still belongs to what the form names: same
// protocol, host (letter case aside), port and user name.
function passwordStillSaved() {
  const f = fields();
  if (!saved?.proxyPasswordSaved) return false;
  return f.protocol.value === (saved.proxyProtocol || 'http') &&
    f.host.value.trim().toLowerCase() === (saved.proxyHost ?? '').trim().toLowerCase() &&
    f.port.value.trim() === String(saved.proxyPort ?? '').trim() &&
    f.username.value.trim() === (saved.proxyUsername ?? '').trim();
}

function setCheck(state, error = '') {
  const button = $('proxy-check');
  button.textContent = CHECK_TEXT[state];
  button.dataset.state = state;
  button.disabled = state === 'running' || !$('proxy-enabled').checked;
  $('proxy-check-error').textContent = error;
}

// Applies the rules: disabled fields, which fields show, the password's note
// and whether it is required, the two warnings.
function applyRules() {
  const f = fields();
  const on = f.enabled.checked;
  for (const input of [f.protocol, f.host, f.port, f.auth, f.username, f.password]) input.disabled = !on;
  const authShown = on && f.auth.checked;
  $('proxy-auth-fields').hidden = !authShown;
  const keep = passwordStillSaved();
  f.password.required = authShown && !keep;
  f.password.placeholder = keep ? 'Пароль сохранён' : '';
  $('proxy-password-note').textContent = authShown && keep
    ? 'Пароль сохранён. Оставьте поле пустым, чтобы не менять его.'
    : '';
  $('proxy-plain-note').hidden = !(authShown && f.protocol.value !== 'https');
  $('proxy-remove-note').hidden = !(saved?.proxyPasswordSaved && saved?.proxyAuth && on && !f.auth.checked);
  if ($('proxy-check').dataset.state !== 'running') $('proxy-check').disabled = !on;
}

function fill(settings) {
  const f = fields();
  f.enabled.checked = !!settings.proxyEnabled;
  f.protocol.value = ['http', 'https', 'socks5'].includes(settings.proxyProtocol) ? settings.proxyProtocol : 'http';
  f.host.value = settings.proxyHost ?? '';
  f.port.value = settings.proxyPort ?? '';
  f.auth.checked = !!settings.proxyAuth;
  f.username.value = settings.proxyUsername ?? '';
  f.password.value = '';
  $('ca-file').value = settings.caFile ?? '';
  $('origins').value = (settings.allowedOrigins ?? []).join('\n');
  editing = false;
  applyRules();
}

// The record SaveSettings and CheckProxy take.
function record() {
  const f = fields();
  const on = f.enabled.checked;
  const auth = f.auth.checked;
  const out = {
    proxyEnabled: on,
    proxyAuth: auth,
    proxyProtocol: f.protocol.value,
    proxyHost: f.host.value.trim(),
    proxyPort: f.port.value.trim(),
    proxyUsername: f.username.value.trim(),
    caFile: $('ca-file').value.trim(),
    allowedOrigins: $('origins').value.split(/\r?\n/).map((l) => l.trim()).filter(Boolean),
  };
  // The password leaves the page only when it can be used.
  if (on && auth && f.password.value) out.proxyPassword = f.password.value;
  return out;
}

// The visible proxy fields pass their own checks; the first failing one is
// reported by the browser and focused.
function proxyFieldsValid() {
  const f = fields();
  const visible = [f.host, f.port];
  if (f.auth.checked) visible.push(f.username, f.password);
  for (const input of visible) {
    if (!input.checkValidity()) {
      input.reportValidity();
      input.focus();
      return false;
    }
  }
  return true;
}

async function check() {
  if (!$('proxy-enabled').checked || !proxyFieldsValid()) return;
  const ticket = ++checkTicket;
  setCheck('running');
  try {
    await call('Desktop', 'CheckProxy', record());
    if (ticket === checkTicket) setCheck('ok');
  } catch (error) {
    if (ticket === checkTicket) setCheck('failed', error.message);
  }
}

function edited(event) {
  editing = true;
  // A check answers for the fields as they were: an edit makes it moot.
  checkTicket++;
  if ($('proxy-check').dataset.state !== 'idle') setCheck('idle');
  const proxyField = event.target.closest('fieldset')?.contains($('proxy-enabled'));
  if (proxyField && event.target !== $('proxy-password')) $('proxy-password').value = '';
  $('settings-note').textContent = '';
  applyRules();
}

async function save(event) {
  event.preventDefault();
  if (saving) return;
  const f = fields();
  if (f.enabled.checked && !proxyFieldsValid()) return;
  saving = true;
  $('settings-save').disabled = true;
  $('settings-note').textContent = '';
  try {
    await call('Desktop', 'SaveSettings', record());
    f.password.value = '';
    editing = false;
    const state = await refreshState({ fresh: true });
    $('settings-note').textContent = state?.restartRequired
      ? 'Настройки сохранены. Перезапустите приложение, чтобы применить сертификаты и источники подключений.'
      : 'Настройки сохранены.';
  } catch (error) {
    $('settings-note').textContent = error.message;
  } finally {
    saving = false;
    $('settings-save').disabled = false;
  }
}

// The state's settings; drawn into the form unless the user is editing.
export function showSettings(settings) {
  if (!settings) return;
  const json = JSON.stringify(settings);
  if (saved && JSON.stringify(saved) === json) return;
  saved = settings;
  if (!editing) fill(settings);
  else applyRules();
}

export function wireSettings(refresh) {
  refreshState = refresh;
  const form = $('settings-form');
  form.addEventListener('input', edited);
  form.addEventListener('change', edited);
  form.addEventListener('submit', save);
  $('proxy-check').addEventListener('click', check);
  setCheck('idle');
  applyRules();
}
