// Build of the four pages. The shell serves dist/ under its own app:// scheme, so every
// asset URL is relative (base "./") and nothing relies on a web server. The centre-guide page
// is a static file in public/ (it carries the shell's style-nonce placeholder verbatim).
import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

const root = __dirname;

export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss()],
  resolve: { alias: { "@": resolve(root, "src") } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // The shell's engine supports module preloading natively.
    modulePreload: { polyfill: false },
    // The Cyrillic-extended faces of the interface font are embedded in their sheet; every other
    // asset is a file of its own so that fonts are fetched only for the ranges on screen.
    assetsInlineLimit: (file: string) => (/onest-cyrillic-ext-/.test(file) ? true : false),
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      input: {
        index: resolve(root, "index.html"),
        home: resolve(root, "home.html"),
        "meeting-prompt": resolve(root, "meeting-prompt.html"),
      },
      output: {
        // Stable roles for the shared files: the React runtime, and the shared platform modules
        // with the theme sheet ("theme", so the sheet comes first in every page). The
        // error-reporting client and the catalogues stay chunks of their own, loaded on demand.
        manualChunks(id: string) {
          if (/node_modules\/(react|react-dom|scheduler)\//.test(id)) return "react";
          if (/\/src\/(lib|components)\//.test(id) && !/error-reporting/.test(id)) return "theme";
          if (/\/src\/pages\/mount\./.test(id)) return "theme";
          if (id.endsWith("/src/styles/theme.css")) return "theme";
          return undefined;
        },
      },
    },
  },
});
