/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The drive's own pages, served by korvel-server at /, /login and /vault
// under a strict content-security policy: external module scripts only, no
// inline helper code, no data: fonts. The npm packages are the window's
// (node_modules links to web/node_modules), and so are the design tokens.
export default defineConfig({
  base: '/',
  plugins: [preact()],
  // The window's components, styles and test setup are imported from web/.
  server: { fs: { allow: ['..', '../../web'] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['../../web/src/test/setup.ts'],
    testTimeout: 30_000,
  },
});
