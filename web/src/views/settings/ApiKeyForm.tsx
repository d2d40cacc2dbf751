import { useState, type FormEvent } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";

/** A field for an AI service key and its submit button. */
export function ApiKeyForm({
  submitLabel,
  busy,
  onSubmit,
  onCancel,
}: {
  submitLabel: string;
  busy: boolean;
  onSubmit(key: string): void;
  onCancel?: (() => void) | undefined;
}) {
  const [text, setText] = useState("");
  const trimmed = text.trim();
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (trimmed && !busy) onSubmit(trimmed);
  };
  return (
    <form onSubmit={submit} className="flex flex-wrap items-center gap-2">
      <Input
        type="password"
        autoFocus
        autoComplete="off"
        spellCheck={false}
        aria-label="Orrinbay API key"
        placeholder="Paste your API key"
        value={text}
        onChange={(e) => setText(e.target.value)}
        className="min-w-48 flex-1"
      />
      <Button type="submit" disabled={!trimmed || busy}>
        {submitLabel}
      </Button>
      {onCancel && (
        <Button variant="ghost" onClick={onCancel}>
          Cancel
        </Button>
      )}
    </form>
  );
}
