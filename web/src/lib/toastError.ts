import { toast } from "sonner";
import { upperFirst } from "./format";

export function errorMessage(error: unknown): string {
  return upperFirst(error instanceof Error ? error.message : String(error));
}

/** The error toast every failed call shows. */
export function toastError(error: unknown): void {
  toast.error(errorMessage(error));
}
