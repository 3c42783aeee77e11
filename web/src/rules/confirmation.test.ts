import { describe, expect, it } from 'vitest';
import type { Confirmation } from '../types';
import { currentFactor, failureText } from './confirmation';

const confirmation = (change: Partial<Confirmation>): Confirmation => ({
  id: 'c1',
  state: 'pending',
  required: ['password', 'email'],
  done: [],
  ...change,
});

describe('currentFactor', () => {
  it.each([
    [[], 'password'],
    [['password'], 'email'],
    [['email'], 'password'],
    [['password', 'email'], null],
  ])('with %j done asks for %s', (done, factor) => {
    expect(currentFactor(confirmation({ done }))).toBe(factor);
  });
});

describe('failureText', () => {
  it('adds the reason when the server gave one', () => {
    expect(failureText(confirmation({ state: 'expired', failure: 'время вышло' }))).toBe(
      'Запрос отменён: время вышло. Файлы на диске не тронуты.',
    );
    expect(failureText(confirmation({ state: 'failed' }))).toBe('Запрос отменён. Файлы на диске не тронуты.');
  });
});
