import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The page is served from the local server's own table, so one main bundle is fine.
    chunkSizeWarningLimit: 800,
  },
  server: {
    // `npx vite` talks to a `larkspindle serve` on its default address.
    proxy: { "/api": "http://127.0.0.1:7777" },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
    watch: false,
  },
});
