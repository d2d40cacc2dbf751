import { useState, type FormEvent } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import type { SidebarView } from "@/lib/types";
import { DialogPanel } from "./panel";

const NO_FOLDER = "none";

export interface AddFeedDialogProps {
  sidebar: SidebarView | undefined;
  aiEnabled: boolean;
  initialAddress: string;
  initialFolder: string | null;
  onClose(): void;
  onReturnFocus?: () => void;
  onSubmit(address: string, folder: string | null): void;
}

export default function AddFeedDialog(props: AddFeedDialogProps) {
  const [address, setAddress] = useState(props.initialAddress);
  const folders = props.sidebar?.folders ?? [];
  const [folder, setFolder] = useState(() =>
    folders.some((f) => f.slug === props.initialFolder) ? props.initialFolder! : NO_FOLDER,
  );
  const trimmed = address.trim();

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!trimmed) return;
    props.onSubmit(trimmed, folder === NO_FOLDER ? null : folder);
  };

  return (
    <DialogPanel title="Add a feed" description="Paste a website and larkspindle finds its feed." onClose={props.onClose} onReturnFocus={props.onReturnFocus}>
      <form onSubmit={submit} className="flex flex-col gap-4">
        <Input
          autoFocus
          value={address}
          onChange={(e) => setAddress(e.target.value)}
          aria-label="Site or feed address"
          placeholder="https://example.com"
          autoComplete="off"
          data-1p-ignore=""
          data-lpignore="true"
          data-bwignore=""
        />
        {folders.length > 0 && (
          <Select value={folder} onValueChange={setFolder}>
            <SelectTrigger aria-label="Folder" className="w-full">
              <SelectValue />
            </SelectTrigger>
            <SelectContent>
              <SelectItem value={NO_FOLDER}>{props.aiEnabled ? "Choose for me" : "No folder"}</SelectItem>
              {folders.map((f) => (
                <SelectItem key={f.slug} value={f.slug}>
                  {f.name}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        )}
        <div className="grid grid-cols-2 gap-2">
          <Button variant="secondary" onClick={props.onClose}>
            Cancel
          </Button>
          <Button type="submit" disabled={!trimmed}>
            Add feed
          </Button>
        </div>
      </form>
    </DialogPanel>
  );
}
