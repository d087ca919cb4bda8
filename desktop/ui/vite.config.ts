import { defineConfig } from "vitest/config";

// esbuild's automatic JSX runtime does the React transform; no framework plug-in is needed.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic" },
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One module script and one stylesheet; the shell hashes the script into its policy, so
    // nothing may be inlined into the page.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}", "e2e/**/*.test.ts"],
    testTimeout: 30000,
    restoreMocks: true,
    setupFiles: ["src/testing/setup.ts"],
  },
});
