import { describe, expect, it } from 'vitest';
import { phraseHint } from './phrase';

describe('phraseHint', () => {
  it('grades the phrase and refuses a short or unrepeated one', () => {
    const cases: [string, string, string, boolean][] = [
      ['', '', 'red', false],
      ['корова7', 'корова7', 'red', false],
      ['коровы88', 'коровы89', 'red', false],
      ['коровы88', 'коровы88', 'yellow', true],
      ['Коровы-88-луг', 'Коровы-88-луг', 'green', true],
      ['длинная фраза для сейфа', 'длинная фраза для сейфа', 'green', true],
    ];
    for (const [phrase, repeat, tone, usable] of cases) {
      const hint = phraseHint(phrase, repeat);
      expect([hint.tone, hint.usable], phrase).toEqual([tone, usable]);
    }
  });
});
