// The shell's dialogs live in their own files, fetched at idle time or when first opened.
import { lazy } from "react";

export type DialogKind = "add" | "transfer" | "shortcuts";

export const loadAddFeedDialog = () => import("@/views/dialogs/AddFeedDialog");
export const loadTransferDialog = () => import("@/views/dialogs/TransferDialog");
export const loadShortcutsDialog = () => import("@/views/dialogs/ShortcutsDialog");

export const dialogLoaders = [loadAddFeedDialog, loadTransferDialog, loadShortcutsDialog] as const;

export const AddFeedDialog = lazy(loadAddFeedDialog);
export const TransferDialog = lazy(loadTransferDialog);
export const ShortcutsDialog = lazy(loadShortcutsDialog);
