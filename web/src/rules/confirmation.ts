// The factors of a deletion confirmation and which one is asked next.
import type { Confirmation } from '../types';

export interface FactorInfo {
  title: string;
  hint: string;
  icon: 'key' | 'phone' | 'mail';
  input: 'password' | 'code';
}

const FACTORS: Record<string, FactorInfo> = {
  password: { title: 'Пароль', hint: 'Введите пароль от диска', icon: 'key', input: 'password' },
  totp: { title: 'Аутентификатор', hint: 'Введите код из приложения на телефоне', icon: 'phone', input: 'code' },
  email: { title: 'Почта', hint: 'Мы отправили код на вашу почту', icon: 'mail', input: 'code' },
  new_email: { title: 'Новая почта', hint: 'Код на новый адрес', icon: 'mail', input: 'code' },
};

// A factor the page does not know is asked for as a plain code.
export function factorInfo(factor: string): FactorInfo {
  return FACTORS[factor] ?? { title: factor, hint: '', icon: 'key', input: 'code' };
}

// The first required factor not yet accepted, or null.
export function currentFactor(confirmation: Confirmation): string | null {
  const done = confirmation.done ?? [];
  return (confirmation.required ?? []).find((factor) => !done.includes(factor)) ?? null;
}

export function failureText(confirmation: Confirmation): string {
  const reason = confirmation.failure ? `: ${confirmation.failure}` : '';
  return `Запрос отменён${reason}. Файлы на диске не тронуты.`;
}
