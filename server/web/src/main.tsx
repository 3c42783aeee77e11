import '@fontsource-variable/montserrat';
import '../../../web/src/styles/tokens.css';
import '../../../web/src/styles/app.css';
import './pages.css';
import { render } from 'preact';
import { App } from './components/App';

render(<App />, document.getElementById('root')!);
