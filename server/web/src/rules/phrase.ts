// The hint under the Safe's new phrase, and whether it may be used.
export const SHORTEST_PHRASE = 8;

export interface PhraseHint {
  text: string;
  tone: 'red' | 'yellow' | 'green';
  usable: boolean;
}

export function phraseHint(phrase: string, repeat: string): PhraseHint {
  const length = [...phrase].length;
  if (length < SHORTEST_PHRASE) {
    return { text: `Слишком короткая: нужно не меньше ${SHORTEST_PHRASE} символов`, tone: 'red', usable: false };
  }
  if (repeat !== phrase) return { text: 'Фразы не совпадают', tone: 'red', usable: false };
  const kinds = [/\p{Ll}/u, /\p{Lu}/u, /\p{N}/u, /[^\p{L}\p{N}]/u].filter((kind) => kind.test(phrase)).length;
  if (length >= 16 || (length >= 12 && kinds >= 3)) return { text: 'Надёжная фраза', tone: 'green', usable: true };
  return { text: 'Средняя: длиннее — надёжнее, например несколько слов', tone: 'yellow', usable: true };
}
