import { useId, useState, type FormEvent } from "react";
import { Button } from "@/components/ui/button";
import { Textarea } from "@/components/ui/input";
import type { Filters } from "@/lib/types";

function FilterField({
  label,
  hint,
  placeholder,
  value,
  onChange,
}: {
  label: string;
  hint: string;
  placeholder: string;
  value: string;
  onChange(value: string): void;
}) {
  const id = useId();
  return (
    <div className="flex flex-col gap-1.5">
      <label htmlFor={id} className="text-[17px] font-semibold">
        {label}
      </label>
      <p id={`${id}-hint`} className="text-sm text-muted-foreground">
        {hint}
      </p>
      <Textarea
        id={id}
        aria-describedby={`${id}-hint`}
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        className="mt-1.5 min-h-24 max-w-168 text-[15px] md:text-[15px]"
      />
    </div>
  );
}

const asText = (t: string | null) => t ?? "";

/** The two filter texts of a feed and their save. */
export function FiltersForm({ saved, saving, onSave }: { saved: Filters; saving: boolean; onSave(filters: Filters): void }) {
  const [wanted, setWanted] = useState(asText(saved.wanted));
  const [unwanted, setUnwanted] = useState(asText(saved.unwanted));
  const changed = wanted.trim() !== asText(saved.wanted) || unwanted.trim() !== asText(saved.unwanted);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!changed || saving) return;
    onSave({ wanted: wanted.trim() || null, unwanted: unwanted.trim() || null });
  };
  return (
    <form onSubmit={submit} className="mt-10 flex flex-col gap-8">
      <FilterField
        label="What do you want to see?"
        hint="Leave it empty to see everything."
        placeholder="Deep dives on performance, databases and Rust"
        value={wanted}
        onChange={setWanted}
      />
      <FilterField
        label="What don't you want to see?"
        hint="Anything that fits this is hidden, even if it matches what you want."
        placeholder="Hiring announcements, event recaps and product promos"
        value={unwanted}
        onChange={setUnwanted}
      />
      <div>
        <Button type="submit" disabled={!changed || saving}>
          Save
        </Button>
      </div>
    </form>
  );
}
