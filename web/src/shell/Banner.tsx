import type { Banner as BannerState } from "../lib/types";

export function Banner({ banner, onDismiss }: { banner: BannerState; onDismiss(): void }) {
  return (
    <div className={`banner ${banner.kind}`} onClick={onDismiss}>
      {banner.text} <span className="banner-hint">(click to dismiss)</span>
    </div>
  );
}
