/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';

// The page is served from the program itself (korvel://app/) under a strict
// content-security policy: relative asset paths, external module scripts only,
// no inline helper code and no data: fonts.
export default defineConfig(({ mode }) => ({
  base: './',
  plugins: [preact()],
  define: {
    // The in-memory backend for looking at screens is built in only for the
    // dev server and `--mode fake`; the shipped page does not contain it.
    __KORVEL_FAKE__: JSON.stringify(mode === 'development' || mode === 'fake'),
  },
  build: {
    outDir: mode === 'fake' ? 'dist-fake' : 'dist',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    target: 'es2022',
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['src/test/setup.ts'],
    // Generous limits: the suite shares a busy build machine; nothing here
    // measures speed.
    testTimeout: 30_000,
  },
}));
