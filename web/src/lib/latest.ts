// Drops answers that a newer one has overtaken: each request takes a ticket when
// it starts, and its answer may be applied only when no later ticket's answer has
// been applied already. An older answer that arrives first is still shown (so a
// slow native side never freezes a poll), and closing the guard on unmount makes
// every outstanding answer stale.
export interface LatestGuard {
  next(): number;
  tryApply(ticket: number): boolean;
  close(): void;
}

export function latestGuard(): LatestGuard {
  let issued = 0;
  let applied = 0;
  let closed = false;
  return {
    next() {
      issued += 1;
      return issued;
    },
    tryApply(ticket) {
      if (closed || ticket <= applied) return false;
      applied = ticket;
      return true;
    },
    close() {
      closed = true;
    },
  };
}
