import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The translation resources come into the bundle as text (the layer parses a language when it
// is first used); this drops their indentation on the way.
function compactTranslationText(): Plugin {
  return {
    name: "sorvi-compact-translation-text",
    transform(_code, id) {
      const m = /^(.*\/src\/i18n\/[^/]+\.json)\?raw$/.exec(id);
      if (!m) return null;
      const text = JSON.stringify(JSON.parse(readFileSync(m[1], "utf8")));
      return { code: `export default ${JSON.stringify(text)};`, map: null };
    },
  };
}

// Two pages share one bundle: the settings window ("/") and the recording overlay.
export default defineConfig({
  base: "/",
  plugins: [react(), compactTranslationText()],
  build: {
    outDir: process.env.SORVI_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    target: "safari15",
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: resolve(__dirname, "index.html"),
        overlay: resolve(__dirname, "src/overlay/index.html"),
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
  },
});
