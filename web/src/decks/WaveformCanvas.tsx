import { memo, useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { paintCanvas } from "./waveform";

interface Props {
  data: Uint8Array | null;
  positionMs: number;
  durationMs: number;
  className: string;
  // Given only where a click seeks (the overview of a loaded deck).
  onScrub?: (positionMs: number) => void;
  zoomed?: boolean;
}

// One waveform view. It redraws when its inputs change or its box changes size;
// the playhead moves with the deck poll, so there is no animation loop.
export const WaveformCanvas = memo(function WaveformCanvas(p: Props) {
  const ref = useRef<HTMLCanvasElement>(null);
  const [resizes, setResizes] = useState(0);
  const zoomed = p.zoomed ?? false;

  useEffect(() => {
    const canvas = ref.current;
    if (!canvas || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setResizes((n) => n + 1));
    observer.observe(canvas);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    if (ref.current) paintCanvas(ref.current, p.data, p.positionMs, p.durationMs, zoomed);
  }, [p.data, p.positionMs, p.durationMs, zoomed, resizes]);

  const { onScrub, durationMs } = p;
  const onClick = useCallback(
    (e: MouseEvent<HTMLCanvasElement>) => {
      if (!onScrub || durationMs <= 0) return;
      const box = e.currentTarget.getBoundingClientRect();
      if (box.width <= 0) return;
      onScrub(((e.clientX - box.left) / box.width) * durationMs);
    },
    [onScrub, durationMs],
  );

  return (
    <canvas
      ref={ref}
      className={p.className}
      style={onScrub ? { cursor: "pointer" } : undefined}
      onClick={onScrub ? onClick : undefined}
    />
  );
});
