// The bar that announces a new version of the program.
import { Download } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { call, errorText } from '../backend';
import { PRODUCT_SITE } from '../product';
import type { UpdateState } from '../types';
import { Button } from './ui';

export function UpdateBar({ update }: { update: UpdateState }) {
  const [error, setError] = useState('');

  async function install() {
    setError('');
    try {
      await call('install_update');
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  let text: string;
  let button: string;
  let busy = false;
  if (update.manual && update.available) {
    text = `Вышла версия ${update.available}. Скачайте новый пакет на ${PRODUCT_SITE} и установите его так же, как этот.`;
    button = 'Открыть сайт';
  } else if (update.ready) {
    text = `Готова новая версия ${update.available ?? ''}. Установится сама, когда синхронизация закончит.`;
    busy = update.installing;
    button = busy ? 'Ставим…' : 'Обновить сейчас';
  } else {
    return null;
  }

  return (
    <div class="notice update-bar">
      <Download size={20} class="notice-icon" aria-hidden="true" />
      <p class="notice-text">
        {text}
        {error && <span class="error-inline"> {error}</span>}
      </p>
      <Button kind="primary" class="btn-compact" disabled={busy} onClick={install}>
        {button}
      </Button>
    </div>
  );
}
