import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The page is served from memory under the shell's own scheme, so every file is referenced from
// the site root and no script is inlined into the document (the content security policy allows
// only the page's own script files).
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
  },
  // The Markdown worker is a module of its own, served like the page's other scripts.
  worker: { format: 'es' },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    // A test that walks through many views takes a few seconds alone and far longer on a machine
    // busy with other work (a build, the window suites); the limits only stop a test that hangs.
    testTimeout: 300_000,
    hookTimeout: 120_000,
  },
});
