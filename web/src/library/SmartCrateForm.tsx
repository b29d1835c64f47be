import { memo, useState } from "react";
import type { FormEvent } from "react";
import type { SmartCriteria } from "../lib/types";
import { buildCriteria, EMPTY_SMART_FORM, NUMBER_LIMITS, type SmartFormFields } from "./rules";

interface Props {
  onCreate(name: string, criteria: SmartCriteria): void;
}

type TextField = Exclude<keyof SmartFormFields, "unprepped" | "neverPlayed" | "missingFiles">;
type NumberField = keyof typeof NUMBER_LIMITS;
type Flag = "unprepped" | "neverPlayed" | "missingFiles";

const FLAGS: readonly { field: Flag; label: string }[] = [
  { field: "unprepped", label: " Unprepped only" },
  { field: "neverPlayed", label: " Never played only" },
  { field: "missingFiles", label: " Missing files only" },
];

// The smart-crate form keeps its values only while it is shown.
export const SmartCrateForm = memo(function SmartCrateForm({ onCreate }: Props) {
  const [f, setF] = useState<SmartFormFields>(EMPTY_SMART_FORM);
  const set = <K extends keyof SmartFormFields>(k: K, v: SmartFormFields[K]) =>
    setF((old) => ({ ...old, [k]: v }));

  const text = (field: TextField, placeholder: string, autoFocus = false) => (
    <input
      type="text"
      placeholder={placeholder}
      value={f[field]}
      autoFocus={autoFocus}
      onChange={(e) => set(field, e.target.value)}
    />
  );
  // Uncontrolled, read when the form is submitted: a controlled field gets each
  // typed value written into its value attribute, which a field without a min
  // then takes as its step base, so 125.5 would pass its own whole-number check.
  const num = (field: NumberField, placeholder: string) => (
    <input
      type="number"
      name={field}
      step={1}
      min={NUMBER_LIMITS[field].min}
      max={NUMBER_LIMITS[field].max}
      placeholder={placeholder}
    />
  );

  const name = f.name.trim();
  const submit = (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const fields = { ...f };
    for (const field of Object.keys(NUMBER_LIMITS) as NumberField[]) {
      const input = e.currentTarget.elements.namedItem(field);
      if (input instanceof HTMLInputElement) fields[field] = input.value;
    }
    const criteria = buildCriteria(fields);
    if (name === "" || criteria === null) return;
    onCreate(name, criteria);
  };

  return (
    <form className="smart-form" onSubmit={submit}>
      {text("name", "Crate name", true)}
      {text("text", "Text contains…")}
      <div className="smart-form-row">
        {num("bpmMin", "BPM min")}
        {num("bpmMax", "BPM max")}
      </div>
      <div className="smart-form-row">
        {num("energyMin", "Energy min (1-10)")}
        {num("energyMax", "Energy max (1-10)")}
      </div>
      <div className="smart-form-row">
        {text("key", "Key (e.g. 8A)")}
        {text("genre", "Genre contains…")}
      </div>
      {FLAGS.map(({ field, label }) => (
        <label key={field}>
          <input
            type="checkbox"
            checked={f[field]}
            onChange={(e) => set(field, e.target.checked)}
          />
          {label}
        </label>
      ))}
      <button type="submit" disabled={name === ""}>
        Create smart crate
      </button>
    </form>
  );
});
