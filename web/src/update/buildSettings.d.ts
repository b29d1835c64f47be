// Set by the page's build (vite.config.ts).
declare const __VESKO_UPDATE_HOST__: string;
