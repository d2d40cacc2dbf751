import type { ReactNode } from "react";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";

/** The frame that the shell's dialogs share. */
export function DialogPanel({
  title,
  description,
  onClose,
  onReturnFocus,
  children,
}: {
  title: string;
  description?: string;
  onClose(): void;
  /** Puts the focus back once the dialog has gone; the opener may no longer be there. */
  onReturnFocus?: (() => void) | undefined;
  children: ReactNode;
}) {
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      {/* Without a description the dialog says so, rather than pointing at nothing. */}
      <DialogContent
        {...(description ? {} : { "aria-describedby": undefined })}
        onCloseAutoFocus={(event) => {
          if (!onReturnFocus) return;
          event.preventDefault();
          onReturnFocus();
        }}
      >
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          {description && <DialogDescription>{description}</DialogDescription>}
        </DialogHeader>
        {children}
      </DialogContent>
    </Dialog>
  );
}
