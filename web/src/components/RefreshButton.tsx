import { RefreshCwIcon } from "lucide-react";
import { useState } from "react";
import { cn } from "@/lib/cn";
import { IconButton } from "./IconButton";

/** Spins while refreshing and stops only at the end of a full turn. */
export function RefreshButton({ refreshing, onRefresh }: { refreshing: boolean; onRefresh(): void }) {
  const [spinning, setSpinning] = useState(refreshing);
  if (refreshing && !spinning) setSpinning(true);
  return (
    <IconButton
      label={refreshing ? "Refreshing feeds" : "Refresh feeds"}
      keyHint="R"
      onClick={onRefresh}
    >
      <RefreshCwIcon
        className={cn(spinning && "animate-spin motion-reduce:animate-spin-slow")}
        onAnimationIteration={() => {
          if (!refreshing) setSpinning(false);
        }}
      />
    </IconButton>
  );
}
