// The tab «Сейф»: an invitation to switch it on in the browser, the unlock
// form, or the browser of the open Safe. The Safe's state is asked for when
// the tab is shown and every 30 seconds while it stays shown.
import { ExternalLink, Lock } from 'lucide-preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { call, errorText } from '../backend';
import { openSafeInBrowser, SAFE_POLL_MS } from '../rules/safe';
import type { SafeState } from '../types';
import { SafeBrowser } from './SafeBrowser';
import { SafeUnlock } from './SafeUnlock';
import { Button, ErrorLine } from './ui';

function SafeIntro() {
  return (
    <section class="card safe-card">
      <Lock size={28} class="tone-green" aria-hidden="true" />
      <h2>«Сейф» с шифрованием</h2>
      <p class="muted">
        Файлы «Сейфа» шифруются на вашем устройстве, и прочитать их можете только вы. Включите «Сейф» в браузере: там
        задаётся фраза и выдаётся ключ восстановления. Потом он откроется и здесь.
      </p>
      <Button kind="primary" big onClick={openSafeInBrowser}>
        <ExternalLink size={18} aria-hidden="true" />
        Включить в браузере
      </Button>
    </section>
  );
}

export function SafeTab() {
  const [state, setState] = useState<SafeState | null>(null);
  const [error, setError] = useState('');
  const live = useRef(true);

  const reload = useCallback(() => {
    call<SafeState>('safe_state').then(
      (next) => {
        if (!live.current) return;
        setState(next);
        setError('');
      },
      (failure) => live.current && setError(errorText(failure)),
    );
  }, []);

  useEffect(() => {
    live.current = true;
    reload();
    const timer = setInterval(reload, SAFE_POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [reload]);

  if (error) return <ErrorLine text={error} />;
  if (!state) return null;
  if (!state.enabled) return <SafeIntro />;
  if (!state.open) return <SafeUnlock onOpened={reload} />;
  return <SafeBrowser onClosed={reload} />;
}
