// Deleting on the drive from the browser: the window's confirmation dialog,
// talking to the server directly. A demo server shows the "mailed" code in
// the mail step, where a real drive would send a letter.
import { useEffect, useState } from 'preact/hooks';
import { ConfirmDialog } from '../../../../web/src/components/ConfirmDialog';
import { cancelDeletion, demoMailCode, startDeletion, submitFactor } from '../drive';

interface Props {
  id: number;
  name: string;
  demo: boolean;
  onClose: () => void;
}

export function DeleteDialog({ id, name, demo, onClose }: Props) {
  return (
    <ConfirmDialog
      names={[name]}
      start={() => startDeletion([id])}
      send={submitFactor}
      cancel={cancelDeletion}
      onClose={onClose}
      note={(factor) => (demo && factor === 'email' ? <MailedCode /> : null)}
    />
  );
}

function MailedCode() {
  const [code, setCode] = useState('');
  useEffect(() => {
    demoMailCode().then(
      (answer) => setCode(answer.code),
      () => setCode(''),
    );
  }, []);
  if (!code) return null;
  return (
    <p class="demo-mail" data-demo-code={code}>
      Демо-сервер: в письме код <strong>{code}</strong>
    </p>
  );
}
