// The npm packages whose code the page's build puts into its bundles (the page's
// and its workers'), with their licence texts: written beside the built page as
// "<outDir>-packages.json", from which the program's copyright file is made, so
// the notices the program carries are those of what it really carries.
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import type { Plugin } from "vite";

export interface BundledPackage {
  name: string;
  version: string;
  license: string;
  copyright: string[];
  licenseText: string;
  // The package's folder, relative to the page's folder.
  source: string;
}

// Modules of the build tools' own that a bundle may hold, by the package that
// brings them.
const toolModules: [RegExp, string][] = [
  [/^\0?vite\//, "vite"],
  [/^\0?rolldown\//, "rolldown"],
];

function packageFolderOf(id: string, resolveTool: (name: string) => string): string | undefined {
  const file = id.replace(/[?#].*$/, "");
  const at = file.lastIndexOf("/node_modules/");
  if (at >= 0) {
    const rest = file.slice(at + "/node_modules/".length).split("/");
    const length = rest[0].startsWith("@") ? 2 : 1;
    return file.slice(0, at) + "/node_modules/" + rest.slice(0, length).join("/");
  }
  for (const [pattern, name] of toolModules) {
    if (pattern.test(id)) return resolveTool(name);
  }
  if (id.startsWith("\0")) throw new Error(`bundled-packages: no package is known for ${id}`);
  return undefined; // the page's own
}

function authorOf(author: unknown): string | undefined {
  if (typeof author === "string") return author;
  if (author && typeof author === "object" && "name" in author) {
    const a = author as { name: string; email?: string };
    return a.email ? `${a.name} <${a.email}>` : a.name;
  }
  return undefined;
}

function describe(folder: string, root: string): BundledPackage {
  const meta = JSON.parse(readFileSync(path.join(folder, "package.json"), "utf8"));
  const file = readdirSync(folder).find((f) => /^(licen[cs]e|copying)(\.(md|txt))?$/i.test(f));
  if (!file) throw new Error(`bundled-packages: ${meta.name} ships no licence text`);
  const licenseText = readFileSync(path.join(folder, file), "utf8").replace(/\r\n?/g, "\n");
  const notices = licenseText
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => /^(copyright\b|\(c\)|©)/i.test(line));
  const author = authorOf(meta.author);
  return {
    name: meta.name,
    version: meta.version,
    license: typeof meta.license === "string" ? meta.license : "see the licence text",
    copyright: notices.length > 0 ? notices : [author ?? `the authors of ${meta.name}`],
    licenseText,
    source: path.relative(root, folder),
  };
}

// One collector for the page's build and its workers' builds; `write` on the
// page's own instance, which closes last.
export function bundledPackages(folders: Set<string>, write: boolean): Plugin {
  let outFile = "";
  let root = "";
  const require = createRequire(import.meta.url);
  const viteFolder = path.dirname(require.resolve("vite/package.json"));
  const resolveTool = (name: string) =>
    name === "vite"
      ? viteFolder
      : path.dirname(createRequire(viteFolder + "/").resolve(`${name}/package.json`));
  return {
    name: "vesko-bundled-packages",
    apply: "build",
    configResolved(config) {
      root = config.root;
      outFile = path.resolve(config.root, config.build.outDir) + "-packages.json";
    },
    generateBundle(_, bundle) {
      for (const item of Object.values(bundle)) {
        const ids =
          item.type === "chunk"
            ? Object.entries(item.modules)
                .filter(([, m]) => m.renderedLength > 0)
                .map(([id]) => id)
            : (item.originalFileNames ?? []).map((f) => path.resolve(root, f));
        for (const id of ids) {
          const folder = packageFolderOf(id, resolveTool);
          if (folder && existsSync(path.join(folder, "package.json"))) folders.add(folder);
        }
      }
    },
    closeBundle() {
      if (!write) return;
      const packages = [...folders]
        .map((f) => describe(f, root))
        .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      writeFileSync(outFile, JSON.stringify(packages, null, 2) + "\n");
    },
  };
}
