import { defineConfig } from "vitest/config";

// React's JSX is compiled by Vite's own transformer (automatic runtime).
export default defineConfig({
  base: "/",
  oxc: { jsx: { runtime: "automatic" } },
  build: { assetsInlineLimit: 0 },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tests/unit/**/*.test.ts"],
  },
});
