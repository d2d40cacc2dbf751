import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Button, buttonClass } from "@/components/ui/button";
import { apiClient, OPML_EXPORT_PATH } from "@/lib/api";
import { cn } from "@/lib/cn";
import { importReportLine } from "@/lib/format";
import { queryKeys } from "@/lib/queryKeys";
import { errorMessage } from "@/lib/toastError";
import { DialogPanel } from "./panel";

export default function TransferDialog({ onClose, onReturnFocus }: { onClose(): void; onReturnFocus?: () => void }) {
  const client = useQueryClient();
  // The outcome is shown here, not as a toast.
  const importer = useMutation({
    mutationFn: apiClient.importOpml,
    onSuccess: () =>
      Promise.all([
        client.invalidateQueries({ queryKey: queryKeys.sidebar }),
        client.invalidateQueries({ queryKey: queryKeys.itemsAll }),
      ]),
  });

  return (
    <DialogPanel
      title="Import & export"
      description="Move your subscriptions between larkspindle and other readers with an OPML file."
      onClose={onClose}
      onReturnFocus={onReturnFocus}
    >
      <div className="flex flex-col gap-2">
        <Button variant="secondary" asChild>
          <label className="relative has-[input:focus-visible]:ring-[3px] has-[input:focus-visible]:ring-ring/50">
            {importer.isPending ? "Importing…" : "Import OPML file"}
            <input
              type="file"
              accept=".opml,.xml,text/x-opml,text/xml"
              className="absolute inset-0 cursor-pointer opacity-0"
              disabled={importer.isPending}
              onChange={(e) => {
                const file = e.currentTarget.files?.[0];
                // Emptied at once, so choosing the same file again imports again.
                e.currentTarget.value = "";
                if (file) importer.mutate(file);
              }}
            />
          </label>
        </Button>
        <a href={OPML_EXPORT_PATH} download="larkspindle.opml" className={buttonClass("secondary")}>
          Export OPML file
        </a>
      </div>
      {importer.isSuccess && <p className="text-sm text-muted-foreground">{importReportLine(importer.data)}</p>}
      {importer.isError && <p className={cn("text-sm text-destructive")}>{errorMessage(importer.error)}</p>}
    </DialogPanel>
  );
}
