// The dialog «Настройки»: starting with the computer, notifications, the
// bandwidth limits, the proxy, and saving the diagnostic log to send.
import { FileDown } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, errorText, shellPick } from '../backend';
import '../styles/settings.css';
import { Button, ErrorLine, Field } from './ui';

type ProxyMode = 'system' | 'none' | 'manual';

export interface SettingsRecord {
  autostart: boolean;
  notifications: boolean;
  upload_limit: number;
  download_limit: number;
  proxy: ProxyMode;
  proxy_address: string;
  proxy_login: string;
  proxy_password_set: boolean;
}

const LIMIT_ERROR = 'Ограничение скорости — целое число КиБ/с от 0 до 1000000 (0 — без ограничения)';

const PROXY_MODES: { mode: ProxyMode; title: string }[] = [
  { mode: 'system', title: 'Системный' },
  { mode: 'none', title: 'Без прокси' },
  { mode: 'manual', title: 'Вручную' },
];

// A limit as typed: a whole number of KiB/s, or null when it is not one.
export function parseLimit(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d{1,7}$/.test(trimmed)) return null;
  return Number(trimmed);
}

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const [stored, setStored] = useState<SettingsRecord | null>(null);
  const [form, setForm] = useState<SettingsRecord | null>(null);
  const [upload, setUpload] = useState('0');
  const [download, setDownload] = useState('0');
  const [password, setPassword] = useState('');
  const [forgetPassword, setForgetPassword] = useState(false);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [waiting, setWaiting] = useState(false);
  const live = useRef(true);

  function show(record: SettingsRecord) {
    setStored(record);
    setForm(record);
    setUpload(String(record.upload_limit));
    setDownload(String(record.download_limit));
    setPassword('');
    setForgetPassword(false);
  }

  useEffect(() => {
    live.current = true;
    call<SettingsRecord>('settings_state').then(
      (record) => live.current && show(record),
      (failure) => live.current && setError(errorText(failure)),
    );
    return () => {
      live.current = false;
    };
  }, []);

  function change(part: Partial<SettingsRecord>) {
    setForm((current) => (current ? { ...current, ...part } : current));
  }

  async function run(step: () => Promise<void>) {
    setWaiting(true);
    setError('');
    setNote('');
    try {
      await step();
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) setWaiting(false);
    }
  }

  function save() {
    if (!form) return;
    const uploadLimit = parseLimit(upload);
    const downloadLimit = parseLimit(download);
    if (uploadLimit === null || downloadLimit === null) {
      setError(LIMIT_ERROR);
      return;
    }
    void run(async () => {
      const record = await call<SettingsRecord>('settings_set', {
        autostart: form.autostart,
        notifications: form.notifications,
        upload_limit: uploadLimit,
        download_limit: downloadLimit,
        proxy: form.proxy,
        proxy_address: form.proxy_address,
        proxy_login: form.proxy_login,
        // Null keeps the stored password, a typed one replaces it and an
        // empty one removes it from the keyring.
        proxy_password: forgetPassword ? '' : password === '' ? null : password,
      });
      if (!live.current) return;
      show(record);
      setNote('Настройки сохранены');
    });
  }

  function saveLog() {
    void run(async () => {
      const chosen = await shellPick({ title: 'Папка для журнала', multiple: false, directory: true });
      if (chosen.length === 0) return;
      const saved = await call<{ path: string }>('save_log', { path: chosen[0] });
      if (live.current) setNote(`Журнал сохранён: ${saved.path}`);
    });
  }

  return (
    <div class="overlay">
      <div class="dialog settings" role="dialog" aria-modal="true" aria-labelledby="settings-title">
        <h2 id="settings-title">Настройки</h2>
        {!form && !error && <p class="muted">Загружаем настройки…</p>}
        {form && stored && (
          <>
            <label class="check-row">
              <input
                type="checkbox"
                checked={form.autostart}
                onChange={(event) => change({ autostart: event.currentTarget.checked })}
              />
              Запускать вместе с компьютером
            </label>
            <label class="check-row">
              <input
                type="checkbox"
                checked={form.notifications}
                onChange={(event) => change({ notifications: event.currentTarget.checked })}
              />
              Показывать уведомления
            </label>

            <h3>Скорость, КиБ/с (0 — без ограничения)</h3>
            <div class="settings-pair">
              <Field id="upload-limit" label="Отдача" inputMode="numeric" value={upload} onInput={(e) => setUpload(e.currentTarget.value)} />
              <Field id="download-limit" label="Загрузка" inputMode="numeric" value={download} onInput={(e) => setDownload(e.currentTarget.value)} />
            </div>

            <h3 id="proxy-title">Прокси-сервер</h3>
            <div class="settings-modes" role="radiogroup" aria-labelledby="proxy-title">
              {PROXY_MODES.map(({ mode, title }) => (
                <label class="check-row" key={mode}>
                  <input type="radio" name="proxy" checked={form.proxy === mode} onChange={() => change({ proxy: mode })} />
                  {title}
                </label>
              ))}
            </div>
            {form.proxy === 'manual' && (
              <Field
                id="proxy-address"
                label="Адрес"
                placeholder="proxy.local:3128"
                value={form.proxy_address}
                onInput={(e) => change({ proxy_address: e.currentTarget.value })}
              />
            )}
            {form.proxy !== 'none' && (
              <div class="settings-pair">
                <Field
                  id="proxy-login"
                  label="Имя пользователя"
                  autocomplete="off"
                  value={form.proxy_login}
                  onInput={(e) => change({ proxy_login: e.currentTarget.value })}
                />
                <Field
                  id="proxy-password"
                  label="Пароль"
                  type="password"
                  autocomplete="new-password"
                  placeholder={stored.proxy_password_set && !forgetPassword ? 'сохранён' : ''}
                  disabled={forgetPassword}
                  value={password}
                  onInput={(e) => setPassword(e.currentTarget.value)}
                />
              </div>
            )}
            {form.proxy !== 'none' && stored.proxy_password_set && (
              <label class="check-row">
                <input
                  type="checkbox"
                  checked={forgetPassword}
                  onChange={(event) => {
                    setForgetPassword(event.currentTarget.checked);
                    setPassword('');
                  }}
                />
                Удалить сохранённый пароль
              </label>
            )}

            <Button class="align-start" disabled={waiting} onClick={saveLog}>
              <FileDown size={18} aria-hidden="true" /> Сохранить журнал
            </Button>
          </>
        )}
        <ErrorLine text={error} />
        {note && (
          <p class="small muted" role="status">
            {note}
          </p>
        )}
        <div class="dialog-buttons">
          <Button kind="text" onClick={onClose}>
            Закрыть
          </Button>
          {form && (
            <Button kind="primary" disabled={waiting} onClick={save}>
              Сохранить
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
