// The page's root: follows the status record and shows the screen it calls for.
import { useEffect, useState } from 'preact/hooks';
import { call, eventsFollowed, onEvent } from '../backend';
import { chooseScreen } from '../rules/screen';
import type { StatusRecord } from '../types';
import { FolderSetup } from './FolderSetup';
import { MainScreen } from './MainScreen';
import { SignIn } from './SignIn';

export function App() {
  const [status, setStatus] = useState<StatusRecord | null>(null);

  useEffect(() => {
    let live = true;
    const stop = onEvent('status', (payload) => setStatus(payload as StatusRecord));
    // Asking only once events are followed means no change can fall between
    // the answer and the first event.
    eventsFollowed()
      .then(() => call<StatusRecord>('state'))
      .then(
        (record) => live && setStatus(record),
        () => {
          // Without a first answer the screen stays empty until an event arrives.
        },
      );
    return () => {
      live = false;
      stop();
    };
  }, []);

  switch (chooseScreen(status)) {
    case 'login':
      return <SignIn status={status!} />;
    case 'setup':
      return <FolderSetup />;
    case 'main':
      return <MainScreen status={status!} />;
    default:
      return <div class="screen" />;
  }
}
