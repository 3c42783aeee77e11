// Rules of the Safe tab.
import { call, errorText } from '../backend';

// How often the tab asks for the Safe's state while it is shown.
export const SAFE_POLL_MS = 30_000;

// A failure that means the Safe was locked meanwhile (lock, sign-out, idle
// expiry): the tab goes back to its unlock form instead of showing it.
export function meansClosed(text: string): boolean {
  return text.includes('закрыт');
}

// The text for a failed call, or null when the failure means "locked".
export function failureShown(failure: unknown): string | null {
  const text = errorText(failure);
  return meansClosed(text) ? null : text;
}

// The Safe is switched on (and can be looked at) on the drive's web pages.
export function openSafeInBrowser() {
  void call('open_web', { page: 'vault' }).catch(() => {});
}
