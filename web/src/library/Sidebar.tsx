import { memo } from "react";
import type { ReactNode } from "react";
import type { SidebarTab } from "./useLibrary";

const TABS: readonly { id: SidebarTab; label: string }[] = [
  { id: "playlists", label: "Playlists" },
  { id: "smart", label: "Smart" },
  { id: "recorded", label: "Recorded" },
  { id: "plans", label: "Plans" },
];

interface Props {
  total: number;
  allTracksActive: boolean;
  onAllTracks(): void;
  tab: SidebarTab;
  onTab(tab: SidebarTab): void;
  children: ReactNode;
}

export const Sidebar = memo(function Sidebar(p: Props) {
  return (
    <aside className="sidebar">
      <div className="sb-section">Library</div>
      <div className={p.allTracksActive ? "sb-item active" : "sb-item"} onClick={p.onAllTracks}>
        ▤ All Tracks<span className="n">{p.total}</span>
      </div>
      <div className="sb-tabs">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            className={t.id === p.tab ? "active" : undefined}
            onClick={() => p.onTab(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {p.children}
    </aside>
  );
});
