// The main screen: header with the account, the update bar, the tabs and the
// footer with the folder, the version and sign-out.
import { Folder, LogOut, Settings } from 'lucide-preact';
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { call, onEvent } from '../backend';
import { readTab, storeTab, type TabName } from '../rules/screen';
import { updateOffer } from '../rules/update';
import type { StatusRecord, UpdateState } from '../types';
import { BackupTab } from './BackupTab';
import { Logo } from './Logo';
import { PathText } from './PathText';
import { SafeTab } from './SafeTab';
import { SettingsDialog } from './SettingsDialog';
import { SyncTab } from './SyncTab';
import { IconButton } from './ui';
import { UpdateBar } from './UpdateBar';

export interface TabEntry {
  name: TabName;
  title: string;
  content: ComponentType<{ status: StatusRecord }>;
}

// The tabs in the strip's order.
export const OFFERED_TABS: TabEntry[] = [
  { name: 'sync', title: 'Синхронизация', content: SyncTab },
  { name: 'backup', title: 'Резервная копия', content: BackupTab },
  { name: 'safe', title: 'Сейф', content: SafeTab },
];

export function MainScreen({ status, tabs = OFFERED_TABS }: { status: StatusRecord; tabs?: TabEntry[] }) {
  const [stored, setStored] = useState<TabName>(readTab);
  const [update, setUpdate] = useState<UpdateState | null>(null);
  const [settingsShown, setSettingsShown] = useState(false);

  useEffect(() => {
    const stop = onEvent('update', (payload) => setUpdate(payload as UpdateState));
    call<UpdateState>('update_state').then(setUpdate, () => {
      // No update record: no bar and no version in the footer.
    });
    return stop;
  }, []);

  // A click on one of the desktop's notices shows the window on its tab.
  useEffect(
    () =>
      onEvent('open_tab', (payload) => {
        const tab = (payload as { tab?: unknown }).tab;
        const entry = tabs.find((offered) => offered.name === tab);
        if (entry) choose(entry.name);
      }),
    [tabs],
  );

  const selected = tabs.find((tab) => tab.name === stored) ?? tabs[0];
  const Content = selected.content;
  const account = status.name || status.email || '';
  const offer = updateOffer(update);

  function choose(tab: TabName) {
    setStored(tab);
    storeTab(tab);
  }

  return (
    <div class="screen screen-main">
      <header class="header">
        <Logo height={26} />
        <span class="account" title={status.email ?? undefined}>
          {account}
        </span>
        <IconButton label="Настройки" icon={Settings} onClick={() => setSettingsShown(true)} />
      </header>
      {settingsShown && <SettingsDialog onClose={() => setSettingsShown(false)} />}
      {offer && <UpdateBar offer={offer} />}
      {tabs.length > 1 && (
        <div class="tabs" role="tablist">
          {tabs.map((tab) => (
            <button
              type="button"
              role="tab"
              key={tab.name}
              aria-selected={tab === selected}
              class={tab === selected ? 'tab tab-selected' : 'tab'}
              onClick={() => choose(tab.name)}
            >
              {tab.title}
            </button>
          ))}
        </div>
      )}
      <div class="tab-content" role={tabs.length > 1 ? "tabpanel" : undefined}>
        <Content status={status} />
      </div>
      <footer class="footer">
        <span class="footer-folder">
          <Folder size={16} aria-hidden="true" />
          <PathText path={status.folder ?? ''} />
        </span>
        {update && <span class="footer-version">Версия {update.current}</span>}
        <button type="button" class="btn btn-text btn-small" onClick={() => void call('logout').catch(() => {})}>
          <LogOut size={16} aria-hidden="true" />
          Выйти
        </button>
      </footer>
    </div>
  );
}
