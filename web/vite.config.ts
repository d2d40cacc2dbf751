import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// Nearly all of the main script runs while the page starts: the hint at its top has the browser
// compile it whole while it streams in, off the main thread, instead of function by function on
// the main thread when each is first called. Added to the written file, as the minifier and the
// bundler's own additions at the top would drop or bury it.
const compileWhole: Plugin = {
  name: "compile-main-script-whole",
  apply: "build",
  async writeBundle(options, bundle) {
    for (const chunk of Object.values(bundle)) {
      if (chunk.type !== "chunk" || !chunk.isEntry) continue;
      const file = path.join(options.dir!, chunk.fileName);
      await writeFile(file, `//# allFunctionsCalledOnLoad\n${await readFile(file, "utf8")}`);
    }
  },
};

export default defineConfig({
  plugins: [react(), tailwindcss(), compileWhole],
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
