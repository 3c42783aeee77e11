// What the update bar offers for an update record, if anything.
import { PRODUCT_SITE } from '../product';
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
      text: `Вышла версия ${update.available}. Скачайте новый пакет на ${PRODUCT_SITE} и установите его так же, как этот.`,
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
