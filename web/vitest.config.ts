import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

export default defineConfig({
  plugins: [react()],
  resolve: { alias: { "@": resolve(__dirname, "src") } },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    restoreMocks: true,
    // Worker threads instead of child processes: each file still gets its own module graph and
    // page, and the run takes about a quarter less time.
    pool: "threads",
    // A first render imports React and the catalogues; allow for a busy two-core CI machine.
    testTimeout: 20000,
  },
});
