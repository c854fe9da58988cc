// How a page reaches the program's operations. Inside the program's window
// WebKit hands the page a message handler that answers each call; in a
// browser the page server takes the same calls over HTTP, authorised by the
// token that came in the address fragment (which never reaches a server log).

const handler = globalThis.webkit?.messageHandlers?.orvane;

// The program cannot be reached at all (not: an operation failed).
export class Unavailable extends Error {}

function takeToken() {
  const match = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (match) {
    const token = decodeURIComponent(match[1]);
    try {
      sessionStorage.setItem('orvane.token', token);
    } catch {
      // Without storage a reload needs the address with the token again.
    }
    // Out of the address bar, so it is not shared by copying the address.
    history.replaceState(null, '', location.pathname + location.search);
    return token;
  }
  try {
    return sessionStorage.getItem('orvane.token') ?? '';
  } catch {
    return '';
  }
}

const token = handler ? '' : takeToken();

function messageOf(error) {
  if (typeof error === 'string') return error;
  return error?.message ?? String(error);
}

// Calls Type.Method with the given arguments and resolves with its JSON
// result (null for none); rejects with an Error carrying the operation's
// message, or with Unavailable when the program does not answer at all.
export async function call(type, method, ...args) {
  if (handler) {
    try {
      return await handler.postMessage({ type, method, args });
    } catch (error) {
      throw new Error(messageOf(error));
    }
  }
  let response;
  try {
    response = await fetch(`/call/${encodeURIComponent(type)}/${encodeURIComponent(method)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      cache: 'no-store',
    });
  } catch (error) {
    throw new Unavailable(messageOf(error));
  }
  let body = null;
  try {
    body = await response.json();
  } catch {
    // A body that is not JSON tells nothing more than the status.
  }
  if (response.ok) return body;
  const text = body?.error ?? `HTTP ${response.status}`;
  if (response.status === 401 || response.status === 403) throw new Unavailable(text);
  throw new Error(text);
}
