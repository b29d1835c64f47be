import { useCallback, useEffect, useRef, useState } from "react";
import { callCommand } from "../lib/bridge";
import { latestGuard } from "../lib/latest";
import type { DeckStatus, DeckStatusAnswer } from "../lib/types";

export const DECK_POLL_MS = 200;
export const CONTROLLER_POLL_MS = 2000;

export const EMPTY_DECK_STATUS: DeckStatus = {
  loaded: false,
  playing: false,
  positionMs: 0,
  durationMs: 0,
  rate: 1,
};

export function readDeckStatus(a: DeckStatusAnswer): DeckStatus {
  return {
    loaded: a.loaded,
    playing: a.playing,
    positionMs: a.positionMs ?? 0,
    durationMs: a.durationMs ?? 0,
    rate: a.rate ?? 1,
  };
}

export type DeckPair = readonly [DeckStatus, DeckStatus];
const EMPTY_PAIR: DeckPair = [EMPTY_DECK_STATUS, EMPTY_DECK_STATUS];

export interface Polls {
  deckStatus: DeckPair;
  controllerConnected: boolean;
  midiPorts: string[];
  // The newest deck status without re-rendering on every tick (for handlers
  // such as the double-click's deck choice).
  latestDeckStatus(): DeckPair;
}

// The controller poll and the deck poll: each fires on its own timer whether or
// not the previous round has answered. A failed call keeps the old value and
// reports nothing; an older round landing after a newer one is dropped, and so
// is every answer once the page unmounts.
export function usePolls(): Polls {
  const [deckStatus, setDeckStatus] = useState<DeckPair>(EMPTY_PAIR);
  const [controllerConnected, setControllerConnected] = useState(false);
  const [midiPorts, setMidiPorts] = useState<string[]>([]);
  const latest = useRef<DeckPair>(EMPTY_PAIR);
  const latestDeckStatus = useCallback(() => latest.current, []);

  useEffect(() => {
    const statusGuard = latestGuard();
    const portsGuard = latestGuard();
    const tick = () => {
      const ticket = statusGuard.next();
      callCommand<boolean>("midi_status").then(
        (connected) => {
          if (!statusGuard.tryApply(ticket)) return;
          setControllerConnected(connected);
          if (connected) return;
          const portsTicket = portsGuard.next();
          callCommand<string[]>("midi_ports").then(
            (ports) => {
              if (portsGuard.tryApply(portsTicket)) setMidiPorts(ports);
            },
            () => {},
          );
        },
        () => {},
      );
    };
    tick();
    const timer = setInterval(tick, CONTROLLER_POLL_MS);
    return () => {
      clearInterval(timer);
      statusGuard.close();
      portsGuard.close();
    };
  }, []);

  useEffect(() => {
    const guard = latestGuard();
    const tick = () => {
      const ticket = guard.next();
      Promise.all([
        callCommand<DeckStatusAnswer>("deck_status", { deck: 0 }),
        callCommand<DeckStatusAnswer>("deck_status", { deck: 1 }),
      ]).then(
        ([a, b]) => {
          if (!guard.tryApply(ticket)) return;
          latest.current = [readDeckStatus(a), readDeckStatus(b)];
          setDeckStatus(latest.current);
        },
        () => {},
      );
    };
    tick();
    const timer = setInterval(tick, DECK_POLL_MS);
    return () => {
      clearInterval(timer);
      guard.close();
    };
  }, []);

  return { deckStatus, controllerConnected, midiPorts, latestDeckStatus };
}
