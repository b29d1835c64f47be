import { Fragment, memo } from "react";
import type { CrateNode } from "../lib/types";
import { crateIndentPx, crateMarker } from "./rules";

interface Props {
  nodes: CrateNode[];
  depth: number;
  selectedId: number | null;
  onSelect(node: CrateNode): void;
  onDelete(node: CrateNode): void;
}

// Every folder stays expanded: each node is followed directly by its children.
export const CrateTree = memo(function CrateTree(p: Props) {
  return (
    <>
      {p.nodes.map((node) => {
        const selectable = node.kind !== "folder";
        return (
          <Fragment key={node.id}>
            <div
              className={node.id === p.selectedId ? "sb-item active" : "sb-item"}
              style={{
                paddingLeft: crateIndentPx(p.depth),
                cursor: selectable ? "pointer" : "default",
              }}
              onClick={selectable ? () => p.onSelect(node) : undefined}
            >
              {crateMarker(node.kind)}
              {node.name}
              {selectable && <span className="n">{node.track_count}</span>}
              {node.kind === "smart" && (
                <span
                  className="sb-delete"
                  title="Delete this smart crate"
                  onClick={(e) => {
                    e.stopPropagation();
                    p.onDelete(node);
                  }}
                >
                  ×
                </span>
              )}
            </div>
            {node.children.length > 0 && (
              <CrateTree
                nodes={node.children}
                depth={p.depth + 1}
                selectedId={p.selectedId}
                onSelect={p.onSelect}
                onDelete={p.onDelete}
              />
            )}
          </Fragment>
        );
      })}
    </>
  );
});
