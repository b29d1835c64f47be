import type { Update } from "./useUpdate";

// The update offer under the banner, with its progress while installing.
export function UpdateToast(_props: { update: Update }) {
  return null;
}
