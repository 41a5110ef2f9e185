import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Two pages share one bundle: the settings window ("/") and the recording overlay.
export default defineConfig({
  base: "/",
  plugins: [react()],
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
