import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { fenwyrBindings } from './tools/bindings-plugin';

const root = import.meta.dirname;

// The build output never lands in the source tree: CMake passes its own build directory.
const outDir = process.env.FENWYR_DIST_DIR || resolve(root, '../build/frontend/dist');

export default defineConfig({
  root,
  base: '/',
  plugins: [react(), fenwyrBindings({ table: process.env.FENWYR_BINDINGS_TABLE })],
  build: {
    outDir,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      input: {
        main: resolve(root, 'index.html'),
        child: resolve(root, 'child.html'),
        systray: resolve(root, 'systray.html'),
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'tools/**/*.test.ts'],
    environment: 'node',
  },
});
