import { cleanup, configure } from '@testing-library/preact';
import { afterEach } from 'vitest';

// Waiting for the page to settle may take long on a loaded machine; the wait
// ends as soon as the expectation holds.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});
