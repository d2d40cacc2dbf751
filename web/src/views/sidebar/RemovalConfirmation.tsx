import { useRef } from "react";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "@/components/ui/alert-dialog";

export type Removal = { kind: "feed"; slug: string; title: string } | { kind: "folder"; slug: string; name: string };

/** Asks before a feed is unsubscribed or a folder deleted; any other way out cancels. */
export function RemovalConfirmation({
  removal,
  onConfirm,
  onCancel,
  onReturnFocus,
}: {
  removal: Removal | null;
  onConfirm(removal: Removal): void;
  onCancel(): void;
  /** Puts the focus back once the confirmation has gone. */
  onReturnFocus(): void;
}) {
  // Keeps its text while it closes.
  const shown = useRef(removal);
  if (removal) shown.current = removal;
  const last = shown.current;
  const text =
    last?.kind === "feed"
      ? {
          title: `Unsubscribe from ${last.title}?`,
          description: "Its articles are removed too, including starred ones.",
          confirm: "Unsubscribe",
        }
      : {
          title: `Delete ${last?.name ?? ""}?`,
          description: "Its feeds stay subscribed, outside any folder.",
          confirm: "Delete folder",
        };
  return (
    <AlertDialog open={removal !== null} onOpenChange={(open) => !open && onCancel()}>
      <AlertDialogContent
        className="sm:max-w-sm"
        onCloseAutoFocus={(event) => {
          event.preventDefault();
          onReturnFocus();
        }}
      >
        <AlertDialogHeader>
          <AlertDialogTitle>{text.title}</AlertDialogTitle>
          <AlertDialogDescription>{text.description}</AlertDialogDescription>
        </AlertDialogHeader>
        <AlertDialogFooter>
          <AlertDialogCancel>Cancel</AlertDialogCancel>
          <AlertDialogAction onClick={() => removal && onConfirm(removal)}>{text.confirm}</AlertDialogAction>
        </AlertDialogFooter>
      </AlertDialogContent>
    </AlertDialog>
  );
}
