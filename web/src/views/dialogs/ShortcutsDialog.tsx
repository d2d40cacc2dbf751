import { Kbd } from "@/components/ui/kbd";
import { DialogPanel } from "./panel";

const ROWS: { keys: string[]; description: string }[] = [
  { keys: ["J", "K"], description: "Next / previous article" },
  { keys: ["Enter"], description: "Open article" },
  { keys: ["Esc"], description: "Back to the list" },
  { keys: ["S"], description: "Star or unstar" },
  { keys: ["M"], description: "Mark read or unread" },
  { keys: ["V"], description: "Open the original page" },
  { keys: ["⇧", "A"], description: "Mark all as read" },
  { keys: ["R"], description: "Refresh feeds" },
  { keys: ["["], description: "Show or hide the sidebar" },
];

export default function ShortcutsDialog({ onClose, onReturnFocus }: { onClose(): void; onReturnFocus?: () => void }) {
  return (
    <DialogPanel title="Keyboard shortcuts" onClose={onClose} onReturnFocus={onReturnFocus}>
      <ul className="flex flex-col gap-2.5 text-sm">
        {ROWS.map((row) => (
          <li key={row.description} className="flex items-center justify-between gap-4">
            <span className="text-muted-foreground">{row.description}</span>
            <span className="flex gap-1">
              {row.keys.map((k) => (
                <Kbd key={k}>{k}</Kbd>
              ))}
            </span>
          </li>
        ))}
      </ul>
    </DialogPanel>
  );
}
