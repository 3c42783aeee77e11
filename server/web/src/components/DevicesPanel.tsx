// The devices signed in to the account; «Отключить» ends a device's token,
// and that device then asks to sign in again.
import { useEffect, useState } from 'preact/hooks';
import { Button, ErrorLine } from '../../../../web/src/components/ui';
import { errorText } from '../api';
import { disconnect, loadDevices } from '../drive';
import { formatDate } from '../rules/place';
import type { Device } from '../types';

export function DevicesPanel() {
  const [devices, setDevices] = useState<Device[] | null>(null);
  const [error, setError] = useState('');
  const [version, setVersion] = useState(0);

  useEffect(() => {
    loadDevices().then(setDevices, (failure) => setError(errorText(failure)));
  }, [version]);

  async function off(device: Device) {
    setError('');
    try {
      await disconnect(device.id);
    } catch (failure) {
      setError(errorText(failure));
    }
    setVersion((v) => v + 1);
  }

  return (
    <section class="devices">
      <ErrorLine text={error} />
      {devices && devices.length === 0 && <p class="muted">Нет подключённых устройств</p>}
      <ul class="device-list">
        {devices?.map((device) => (
          <li class="card device" key={device.id} data-device={device.name}>
            <div>
              <strong class="device-name">{device.name}</strong>
              <div class="muted small">
                {[device.platform, `вход ${formatDate(device.created_at)}`].filter(Boolean).join(' · ')}
              </div>
            </div>
            <Button kind="danger" onClick={() => off(device)}>
              Отключить
            </Button>
          </li>
        ))}
      </ul>
    </section>
  );
}
