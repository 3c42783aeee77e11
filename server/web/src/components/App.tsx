// The pages: /login signs in; / shows the drive and the devices; /vault
// switches «Сейф» on.
import { useEffect, useState } from 'preact/hooks';
import { Button } from '../../../../web/src/components/ui';
import { Logo } from '../../../../web/src/components/Logo';
import { ApiError, request, setCsrf } from '../api';
import { signOut } from '../drive';
import { placeFromSearch, searchOf, type Place } from '../rules/place';
import type { Session } from '../types';
import { DevicesPanel } from './DevicesPanel';
import { FilesPanel } from './FilesPanel';
import { LoginPage } from './LoginPage';
import { VaultPage } from './VaultPage';

export function App() {
  const [session, setSession] = useState<Session | null>(null);
  const [checked, setChecked] = useState(false);
  const onLogin = window.location.pathname === '/login';

  useEffect(() => {
    request<Session>('GET', '/web/session').then(
      (found) => {
        setCsrf(found.csrf);
        if (onLogin) window.location.replace('/');
        else setSession(found);
        setChecked(true);
      },
      (failure) => {
        if (failure instanceof ApiError && failure.status === 401 && !onLogin) window.location.replace('/login');
        setChecked(true);
      },
    );
  }, []);

  if (!checked) return null;
  if (onLogin || !session) {
    return (
      <LoginPage
        onSignedIn={(found) => {
          setCsrf(found.csrf);
          window.location.replace('/');
        }}
      />
    );
  }
  return <Drive session={session} />;
}

type Tab = 'files' | 'devices' | 'vault';

const TABS: [Tab, string][] = [
  ['files', 'Файлы'],
  ['devices', 'Устройства'],
  ['vault', 'Сейф'],
];

function Drive({ session }: { session: Session }) {
  const [place, setPlace] = useState<Place>(() => placeFromSearch(window.location.search));
  const [tab, setTab] = useState<Tab>(window.location.pathname === '/vault' ? 'vault' : 'files');

  useEffect(() => {
    const back = () => {
      setTab(window.location.pathname === '/vault' ? 'vault' : 'files');
      setPlace(placeFromSearch(window.location.search));
    };
    window.addEventListener('popstate', back);
    return () => window.removeEventListener('popstate', back);
  }, []);

  function show(next: Tab) {
    const path = next === 'vault' ? '/vault' : `/${searchOf(place)}`;
    if (window.location.pathname + window.location.search !== path) window.history.pushState(null, '', path);
    setTab(next);
  }

  function open(next: Place) {
    window.history.pushState(null, '', `/${searchOf(next)}`);
    setTab('files');
    setPlace(next);
  }

  async function leave() {
    await signOut().catch(() => {});
    window.location.replace('/login');
  }

  return (
    <div class="web-page">
      <header class="web-header">
        <Logo height={28} />
        <nav class="tabs" role="tablist">
          {TABS.map(([name, label]) => (
            <button type="button" role="tab" key={name} class={`tab${tab === name ? ' tab-selected' : ''}`}
              aria-selected={tab === name} onClick={() => show(name)}>
              {label}
            </button>
          ))}
        </nav>
        <span class="muted small web-user">{session.user.email}</span>
        <Button kind="text" onClick={leave}>
          Выйти
        </Button>
      </header>
      <main class="web-main">
        {tab === 'files' && <FilesPanel place={place} demo={session.demo} onOpen={open} />}
        {tab === 'devices' && <DevicesPanel />}
        {tab === 'vault' && <VaultPage />}
      </main>
    </div>
  );
}
