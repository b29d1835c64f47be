import { readFileSync } from "node:fs";
import { defineConfig } from "vitest/config";
import { bundledPackages } from "./bundled-packages.ts";

// The host that serves the updates and the download page: one source with the
// program's (VESKO_UPDATE_HOST in the build's environment, else the shared default
// the program's build reads too).
const updateHost =
  process.env.VESKO_UPDATE_HOST ||
  readFileSync(new URL("../src/embed/default-update-host", import.meta.url), "utf8").trim();

// The packages the page's and its workers' bundles hold, for the copyright file.
const bundled = new Set<string>();

// React's JSX is compiled by Vite's own transformer (automatic runtime).
export default defineConfig({
  base: "/",
  plugins: [bundledPackages(bundled, true)],
  define: { __VESKO_UPDATE_HOST__: JSON.stringify(updateHost) },
  oxc: { jsx: { runtime: "automatic" } },
  build: { assetsInlineLimit: 0 },
  // The XML worker is a module of its own under /assets/, served like the page.
  worker: { format: "es", plugins: () => [bundledPackages(bundled, false)] },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/unit/**/*.test.ts"],
    // A test fails by what it sees, never by how long a loaded machine took; the
    // bound only ends a test that hangs.
    testTimeout: 600_000,
    hookTimeout: 600_000,
  },
});
