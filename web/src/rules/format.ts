// Display rules shared by every screen.

const SIZE_UNITS = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];

// A byte count as the user reads it: base 1024, a Russian decimal comma and
// grouped thousands; one decimal below 10, none from 10 on.
export function formatSize(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${bytes} ${SIZE_UNITS[0]}`;
  const digits = value < 10 ? 1 : 0;
  const text = new Intl.NumberFormat('ru-RU', { maximumFractionDigits: digits }).format(value);
  return `${text} ${SIZE_UNITS[unit]}`;
}

// The Russian form of a noun for the count n: (one, few, many).
export function plural(n: number, one: string, few: string, many: string): string {
  const n100 = Math.abs(n) % 100;
  const n10 = n100 % 10;
  if (n100 >= 11 && n100 <= 14) return many;
  if (n10 === 1) return one;
  if (n10 >= 2 && n10 <= 4) return few;
  return many;
}

// What a one-time code field keeps of the typed text: digits, Latin letters
// (backup codes) and "-".
export function filterCode(text: string): string {
  return text.replace(/[^0-9A-Za-z-]/g, '');
}

// A code is complete enough to send once it has six characters.
export function codeReady(code: string): boolean {
  return code.trim().length >= 6;
}

// The summary of several names in the deletion dialog: the count and the
// first three names.
export function namesSummary(names: string[]): string {
  const shown = names.slice(0, 3).join(', ');
  return `${names.length} объекта: ${shown}${names.length > 3 ? '…' : ''}`;
}
