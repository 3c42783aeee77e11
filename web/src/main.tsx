import '@fontsource-variable/montserrat';
import './styles/tokens.css';
import './styles/app.css';
import { render } from 'preact';
import { setChannel } from './backend';
import { App } from './components/App';

// In a development build opened from a local server with ?fake=…, the page
// talks to an in-memory backend, so each screen can be looked at without the
// program. The shipped build does not contain that backend at all.
async function start() {
  const params = new URLSearchParams(window.location.search);
  const local = window.location.protocol === 'http:' && window.location.hostname === '127.0.0.1';
  if (__KORVEL_FAKE__ && local && params.has('fake')) {
    const { fakeChannel } = await import('./dev/fake-channel');
    setChannel(fakeChannel(params.get('fake') ?? ''));
  }
  render(<App />, document.getElementById('root')!);
}

void start();
