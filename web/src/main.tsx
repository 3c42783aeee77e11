import '@fontsource-variable/montserrat';
import './styles/tokens.css';
import './styles/app.css';
import { render } from 'preact';
import { setChannel } from './backend';
import { App } from './components/App';

// A page opened from a local preview server with ?fake=… talks to an
// in-memory backend, so each screen can be looked at without the program.
// In the program the page comes from korvel://app/ and never takes this path.
async function start() {
  const params = new URLSearchParams(window.location.search);
  const local = window.location.protocol === 'http:' && window.location.hostname === '127.0.0.1';
  if (local && params.has('fake')) {
    const { fakeChannel } = await import('./dev/fake-channel');
    setChannel(fakeChannel(params.get('fake') ?? ''));
  }
  render(<App />, document.getElementById('root')!);
}

void start();
