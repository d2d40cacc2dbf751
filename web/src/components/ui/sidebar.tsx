import { PanelLeftIcon } from "lucide-react";
import { Slot } from "radix-ui";
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ComponentProps, type ReactNode } from "react";
import { useIsNarrow } from "@/hooks/useIsNarrow";
import { cn } from "@/lib/cn";
import { isSidebarToggle } from "@/lib/keys";
import { sidebarCookie } from "@/lib/storage";
import { Button } from "./button";
import { Sheet, SheetContent, SheetDescription, SheetTitle } from "./sheet";
import { Tooltip, TooltipProvider } from "./tooltip";

interface SidebarContextValue {
  /** Open state of the wide layout's column. */
  open: boolean;
  setOpen(open: boolean): void;
  /** Open state of the narrow layout's drawer. */
  openMobile: boolean;
  setOpenMobile(open: boolean): void;
  isMobile: boolean;
  toggleSidebar(): void;
}

const SidebarContext = createContext<SidebarContextValue | null>(null);

export function useSidebar(): SidebarContextValue {
  const value = useContext(SidebarContext);
  if (!value) throw new Error("useSidebar is used outside SidebarProvider");
  return value;
}

export function SidebarProvider({
  open,
  onOpenChange,
  children,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  children: ReactNode;
}) {
  const isMobile = useIsNarrow();
  const [openMobile, setOpenMobile] = useState(false);

  const setOpen = useCallback(
    (next: boolean) => {
      onOpenChange(next);
      document.cookie = sidebarCookie(next);
    },
    [onOpenChange],
  );

  const toggleSidebar = useCallback(() => {
    if (isMobile) setOpenMobile((o) => !o);
    else setOpen(!open);
  }, [isMobile, open, setOpen]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isSidebarToggle(event)) {
        event.preventDefault();
        toggleSidebar();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggleSidebar]);

  const value = useMemo(
    () => ({ open, setOpen, openMobile, setOpenMobile, isMobile, toggleSidebar }),
    [open, setOpen, openMobile, isMobile, toggleSidebar],
  );

  return (
    <SidebarContext.Provider value={value}>
      <TooltipProvider delayDuration={0}>
        <div className="group/sidebar-wrapper flex min-h-dvh w-full bg-sidebar">{children}</div>
      </TooltipProvider>
    </SidebarContext.Provider>
  );
}

export function Sidebar({ children }: { children: ReactNode }) {
  const { isMobile, open, openMobile, setOpenMobile } = useSidebar();
  if (isMobile) {
    return (
      <Sheet open={openMobile} onOpenChange={setOpenMobile}>
        <SheetContent className="w-(--sidebar-width-mobile) bg-sidebar p-0 text-sidebar-foreground">
          <SheetTitle className="sr-only">Sidebar</SheetTitle>
          <SheetDescription className="sr-only">Displays the mobile sidebar.</SheetDescription>
          <nav aria-label="Sidebar" className="flex h-full w-full flex-col">
            {children}
          </nav>
        </SheetContent>
      </Sheet>
    );
  }
  const state = open ? "expanded" : "collapsed";
  return (
    <div className="peer text-sidebar-foreground" data-state={state}>
      {/* Holds the column's place in the flow; the column itself is fixed. */}
      <div
        className={cn(
          "relative bg-transparent transition-[width] duration-200 ease-linear",
          open ? "w-(--sidebar-width)" : "w-0",
        )}
      />
      {/* A hidden column keeps its controls out of the tab order and the accessibility tree. */}
      <div
        inert={!open}
        className={cn(
          "fixed inset-y-0 z-10 flex h-dvh w-(--sidebar-width) transition-[left] duration-200 ease-linear",
          open ? "left-0" : "left-[calc(var(--sidebar-width)*-1)]",
        )}
      >
        <nav aria-label="Sidebar" className="flex h-full w-full flex-col bg-sidebar">
          {children}
        </nav>
      </div>
    </div>
  );
}

export function SidebarInset({ className, ...props }: ComponentProps<"main">) {
  return (
    <main
      className={cn(
        "relative flex h-dvh w-full min-w-0 flex-1 flex-col overflow-hidden bg-background outline-none",
        "md:m-2 md:h-[calc(100dvh-1rem)] md:rounded-xl md:border md:shadow-panel md:peer-data-[state=expanded]:ml-0",
        className,
      )}
      {...props}
    />
  );
}

export function SidebarTrigger() {
  const { toggleSidebar } = useSidebar();
  return (
    <Tooltip label="Toggle Sidebar" keyHint="[">
      <Button variant="ghost" size="icon-sm" onClick={toggleSidebar} aria-label="Toggle Sidebar">
        <PanelLeftIcon />
      </Button>
    </Tooltip>
  );
}

export function SidebarContent({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("flex min-h-0 flex-1 flex-col gap-4 overflow-auto px-2", className)} {...props} />;
}

export function SidebarGroup({ className, ...props }: ComponentProps<"div">) {
  return <div className={cn("relative flex w-full min-w-0 flex-col", className)} {...props} />;
}

export function SidebarMenu({ className, ...props }: ComponentProps<"ul">) {
  return <ul className={cn("flex w-full min-w-0 flex-col gap-px", className)} {...props} />;
}

export function SidebarMenuItem({ className, ...props }: ComponentProps<"li">) {
  return <li className={cn("group/menu-item relative", className)} {...props} />;
}

export function SidebarMenuButton({
  asChild,
  isActive,
  className,
  ...props
}: ComponentProps<"button"> & { asChild?: boolean; isActive?: boolean }) {
  const Comp = asChild ? Slot.Root : "button";
  return (
    <Comp
      data-active={isActive ? "" : undefined}
      className={cn(
        "flex h-8 w-full min-w-0 items-center gap-2 overflow-hidden rounded-md px-2 text-left text-sm outline-hidden transition-[background-color,color]",
        "hover:bg-sidebar-accent focus-visible:ring-2 focus-visible:ring-sidebar-ring/50 disabled:pointer-events-none disabled:opacity-50",
        "data-[active]:bg-sidebar-accent data-[active]:font-medium data-[active]:text-sidebar-accent-foreground",
        "[&>span:last-child]:truncate [&>svg]:size-4 [&>svg]:shrink-0",
        "group-has-[[data-slot=menu-action]]/menu-item:pr-8 max-md:group-has-[[data-slot=menu-action]]/menu-item:pr-14",
        className,
      )}
      {...props}
    />
  );
}

/** A count on the row's right; it yields its place to the row's options button. */
export function SidebarMenuBadge({ className, yields, ...props }: ComponentProps<"div"> & { yields?: boolean }) {
  const { isMobile } = useSidebar();
  return (
    <div
      className={cn(
        "pointer-events-none absolute top-1/2 right-2 flex h-5 min-w-5 -translate-y-1/2 items-center justify-end px-1 text-xs text-faint tabular-nums transition-opacity select-none",
        // In the narrow layout the options button always shows, so the count sits beside it.
        yields && isMobile && "right-8",
        yields &&
          !isMobile &&
          "group-hover/menu-item:opacity-0 group-focus-within/menu-item:opacity-0 group-has-[[data-state=open]]/menu-item:opacity-0",
        className,
      )}
      {...props}
    />
  );
}
