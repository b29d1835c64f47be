export function CreatePlaceholder() {
  return (
    <div className="stage-placeholder">
      <div className="stage-placeholder-inner">
        <h2 className="display-heading">Create</h2>
        <p>
          This is where producing your own music will live: multi-track recording, arrangement,
          instruments and effects.
        </p>
        <p className="validate-sub">
          It isn&apos;t built yet, and it&apos;s the largest single piece of this app&apos;s plan —
          a production surface is a different machine from a DJ playback engine, with its own
          failure modes. It&apos;s named here because it&apos;s a real stage of the workflow, not
          because any of it works today.
        </p>
        <p className="validate-sub">
          In the meantime, <b>Select</b> is the other way into a set: choose tracks from your
          existing library.
        </p>
      </div>
    </div>
  );
}
