// The dialog that confirms a deletion on the drive with the factors the server
// asks for, one after another.
import { Check, CircleCheck, KeyRound, LoaderCircle, Mail, Smartphone, TriangleAlert } from 'lucide-preact';
import type { LucideIcon } from 'lucide-preact';
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, errorText } from '../backend';
import { currentFactor, factorInfo, failureText, type FactorInfo } from '../rules/confirmation';
import { namesSummary } from '../rules/format';
import type { Confirmation } from '../types';
import { Button, ErrorLine, Field } from './ui';

const FACTOR_ICONS: Record<FactorInfo['icon'], LucideIcon> = { key: KeyRound, phone: Smartphone, mail: Mail };

interface Props {
  // What is being deleted, as the user knows it.
  names: string[];
  // Starts the confirmation; by default deletes `names` as sync paths.
  start?: () => Promise<unknown>;
  // Sends a factor and cancels; by default through the program. The drive's
  // web pages send them to the server themselves.
  send?: (id: string, factor: string, code: string) => Promise<Confirmation>;
  cancel?: (id: string) => Promise<unknown>;
  // Shown above the code field of a step, e.g. the demo server's mailed code.
  note?: (factor: string) => ComponentChildren;
  onClose: () => void;
}

const sendFactor = (id: string, factor: string, code: string) => call<Confirmation>('submit_factor', { id, factor, code });
const cancelInProgram = (id: string) => call('cancel_confirmation', { id });

export function ConfirmDialog({ names, start, send = sendFactor, cancel = cancelInProgram, note, onClose }: Props) {
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [code, setCode] = useState('');
  const [error, setError] = useState('');
  const [waiting, setWaiting] = useState(false);
  const started = useRef(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    // The start action runs once for the dialog's whole life, however often
    // it is drawn.
    if (!started.current) {
      started.current = true;
      const begin = start ?? (() => call('delete_remote', { paths: names }));
      begin().then(
        (answer) => live.current && setConfirmation(answer as Confirmation),
        (failure) => live.current && setError(errorText(failure)),
      );
    }
    return () => {
      live.current = false;
    };
  }, []);

  // The key handler outlives renders; it reads the confirmation from here.
  const latest = useRef<Confirmation | null>(null);
  latest.current = confirmation;

  const factor = confirmation ? currentFactor(confirmation) : null;
  const asking = confirmation?.state === 'pending' && factor !== null;

  function close() {
    const shown = latest.current;
    if (shown?.state === 'pending') {
      void cancel(shown.id).catch(() => {});
    }
    onClose();
  }

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  async function submit(event: Event) {
    event.preventDefault();
    if (!confirmation || !factor || waiting || !code.trim()) return;
    setWaiting(true);
    setError('');
    try {
      const answer = await send(confirmation.id, factor, code);
      if (live.current) setConfirmation(answer);
    } catch (failure) {
      if (live.current) setError(errorText(failure));
    } finally {
      if (live.current) {
        setCode('');
        setWaiting(false);
      }
    }
  }

  const info = factor ? factorInfo(factor) : null;

  return (
    <div class="overlay">
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="confirm-title">
        <h2 id="confirm-title">Удалить на диске</h2>
        <div class="summary">
          {names.length === 1 ? <strong class="summary-name">{names[0]}</strong> : <span class="summary-name">{namesSummary(names)}</span>}
          <span class="small muted">На диске всё попадёт в корзину на 30 дней и вернётся одной кнопкой.</span>
        </div>

        {confirmation && (confirmation.required ?? []).length > 0 && (
          <ol class="steps">
            {confirmation.required.map((name) => {
              const step = factorInfo(name);
              const done = (confirmation.done ?? []).includes(name);
              const Icon = done ? Check : FACTOR_ICONS[step.icon];
              const state = done ? 'done' : name === factor && confirmation.state === 'pending' ? 'current' : 'waiting';
              return (
                <li class={`step step-${state}`} key={name} data-state={state}>
                  <Icon size={18} aria-hidden="true" />
                  <span>{step.title}</span>
                </li>
              );
            })}
          </ol>
        )}

        {!confirmation && !error && (
          <p class="muted sending">
            <LoaderCircle size={18} class="spin" aria-hidden="true" />
            Отправляем код…
          </p>
        )}

        {asking && info && (
          <form class="stack" onSubmit={submit}>
            <p class="factor-hint">{info.hint}</p>
            {note?.(factor)}
            <Field
              key={factor}
              id={`factor-${factor}`}
              label={info.title}
              hiddenLabel
              focus
              type={info.input === 'password' ? 'password' : 'text'}
              autocomplete={info.input === 'password' ? 'current-password' : 'one-time-code'}
              inputMode={info.input === 'code' ? 'numeric' : undefined}
              class={info.input === 'code' ? 'input-code' : undefined}
              value={code}
              onInput={(e) => setCode(e.currentTarget.value)}
            />
            <ErrorLine text={error} />
            <div class="dialog-buttons">
              <Button onClick={close}>Отмена</Button>
              <Button type="submit" kind="danger" disabled={waiting || !code.trim()}>
                Подтвердить
              </Button>
            </div>
          </form>
        )}

        {confirmation?.state === 'pending' && !asking && (
          <div class="dialog-buttons">
            <Button onClick={close}>Отмена</Button>
          </div>
        )}

        {confirmation?.state === 'completed' && (
          <div class="outcome">
            <CircleCheck size={56} class="tone-green" aria-hidden="true" />
            <p>Удалено на диске. Файлы лежат в корзине диска 30 дней.</p>
            <Button kind="primary" big onClick={close}>
              Готово
            </Button>
          </div>
        )}

        {(confirmation?.state === 'failed' || confirmation?.state === 'expired') && (
          <div class="outcome">
            <TriangleAlert size={56} class="tone-yellow" aria-hidden="true" />
            <p>{failureText(confirmation)}</p>
            <Button big onClick={close}>
              Закрыть
            </Button>
          </div>
        )}

        {confirmation && !['pending', 'completed', 'failed', 'expired'].includes(confirmation.state) && (
          <div class="dialog-buttons">
            <Button onClick={close}>Закрыть</Button>
          </div>
        )}

        {!confirmation && error && (
          <div class="stack">
            <ErrorLine text={error} />
            <Button big onClick={close}>
              Закрыть
            </Button>
          </div>
        )}
      </div>
    </div>
  );
}
