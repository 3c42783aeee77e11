// What the update bar offers for an update record, if anything.
import type { UpdateState } from '../types';

export interface UpdateOffer {
  text: string;
  button: string;
  busy: boolean;
}

export function updateOffer(update: UpdateState | null): UpdateOffer | null {
  if (!update) return null;
  if (update.manual && update.available) {
    return {
      // The site is the one the program was built to take updates from, which
      // only the backend knows; «Открыть сайт» opens its download page.
      text: `Вышла версия ${update.available}. Скачайте новый пакет на сайте и установите его так же, как этот.`,
      button: 'Открыть сайт',
      busy: false,
    };
  }
  if (update.ready) {
    return {
      text: `Готова новая версия ${update.available ?? ''}. Установится сама, когда синхронизация закончит.`,
      button: update.installing ? 'Ставим…' : 'Обновить сейчас',
      busy: update.installing,
    };
  }
  return null;
}
