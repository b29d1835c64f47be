// Texts and rules of the top bar and the status bar.
import type { LibraryStats } from "../lib/types";

export interface ControllerFlag {
  text: string;
  title: string;
  ok: boolean;
}

export function controllerFlag(connected: boolean, ports: readonly string[]): ControllerFlag {
  if (connected) {
    return {
      text: "🎛 Controller connected",
      title: "DDJ-FLX4 recognized — play/cue/crossfader/gain are hardware-controlled",
      ok: true,
    };
  }
  if (ports.length === 0) {
    return {
      text: "🎛 No controller",
      title:
        "No MIDI devices found at all. Plug the controller in (no restart needed — it's rechecked every few seconds). If it's still not seen, close any other DJ software: ALSA only lets one app hold a raw MIDI port.",
      ok: false,
    };
  }
  const n = ports.length;
  return {
    text: `🎛 No controller (${n} MIDI ${n === 1 ? "device" : "devices"} seen)`,
    title: `No DDJ-FLX4 among the MIDI devices found. ALSA MIDI reports: ${ports.join(", ")}. If your controller IS in that list, its name isn't being matched — report that name as a bug.`,
    ok: false,
  };
}

export function preppedPercent(stats: LibraryStats | null): number {
  if (!stats || stats.total === 0) return 0;
  return Math.round((stats.prepped / stats.total) * 100);
}

// Buttons that need something in the library to act on.
export function libraryActionEnabled(busy: boolean, stats: LibraryStats | null): boolean {
  return !busy && (stats?.total ?? 0) > 0;
}
