import { loadEnv } from "vite";
import { defineConfig } from "vitest/config";

// The host that serves the updates and the download page: the same build setting
// as the native side's (VESKO_UPDATE_HOST, read by CMake too).
const updateHost = loadEnv("", ".", "VESKO_UPDATE_").VESKO_UPDATE_HOST || "vesko.studio";

// React's JSX is compiled by Vite's own transformer (automatic runtime).
export default defineConfig({
  base: "/",
  define: { __VESKO_UPDATE_HOST__: JSON.stringify(updateHost) },
  oxc: { jsx: { runtime: "automatic" } },
  build: { assetsInlineLimit: 0 },
  // The XML worker is a module of its own under /assets/, served like the page.
  worker: { format: "es" },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/unit/**/*.test.ts"],
  },
});
