// The bar that announces a new version of the program. The main screen shows
// it only while there is an offer, so an installer error lasts as long as the
// bar does.
import { Download } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { call, errorText } from '../backend';
import type { UpdateOffer } from '../rules/update';
import { Button } from './ui';

export function UpdateBar({ offer }: { offer: UpdateOffer }) {
  const [error, setError] = useState('');

  async function install() {
    setError('');
    try {
      await call('install_update');
    } catch (failure) {
      setError(errorText(failure));
    }
  }

  return (
    <div class="notice update-bar">
      <Download size={20} class="notice-icon" aria-hidden="true" />
      <p class="notice-text">
        {offer.text}
        {error && <span class="error-inline"> {error}</span>}
      </p>
      <Button kind="primary" class="btn-compact" disabled={offer.busy} onClick={install}>
        {offer.button}
      </Button>
    </div>
  );
}
