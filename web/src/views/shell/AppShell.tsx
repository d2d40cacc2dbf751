import { useQueryClient } from "@tanstack/react-query";
import { Suspense, useCallback, useDeferredValue, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { toast } from "sonner";
import { RefreshAnnouncer } from "@/components/RefreshAnnouncer";
import { Sidebar, SidebarInset, useSidebar } from "@/components/ui/sidebar";
import { useDesktopUpdates } from "@/hooks/useDesktopUpdates";
import { useEventStream } from "@/hooks/useEventStream";
import { usePreloadDialogs } from "@/hooks/usePreloadDialogs";
import { usePollerStatus, useRefresh } from "@/hooks/useRefresh";
import { useSettings } from "@/hooks/useSettings";
import { useSidebarData } from "@/hooks/useSidebarData";
import { useStoredValue } from "@/hooks/useStoredValue";
import { useSubscribe } from "@/hooks/useSubscribe";
import { focusIfPresent, focusReturnTarget } from "@/lib/focus";
import { pendingTitle } from "@/lib/format";
import { newPendingSlug } from "@/lib/pending";
import { queryKeys } from "@/lib/queryKeys";
import { currentScope, locationPath, parseRoute } from "@/lib/route";
import { navigate, useHistoryLocation } from "@/lib/router";
import {
  ALL,
  articleKey,
  articlePath,
  filtersPath,
  scopeLabel,
  scopePath,
  SETTINGS_PATH,
  unreadOnlyFor,
  type ArticleRef,
  type Scope,
} from "@/lib/scope";
import { createSettledSlugs } from "@/lib/settledSlugs";
import { slugChangeTarget } from "@/lib/slugChange";
import type { Sidebar as SidebarData } from "@/lib/types";
import { errorMessage } from "@/lib/toastError";
import { FiltersPage } from "@/views/filters/FiltersPage";
import { ArticleList } from "@/views/list/ArticleList";
import { ArticleReader } from "@/views/reader/ArticleReader";
import { SettingsPage } from "@/views/settings/SettingsPage";
import { LibrarySidebar } from "@/views/sidebar/LibrarySidebar";
import type { ViewChrome } from "./chrome";
import { AddFeedDialog, dialogLoaders, ShortcutsDialog, TransferDialog, type DialogKind } from "./dialogs";

interface Prefill {
  address: string;
  folder: string | null;
}

const currentPath = () => locationPath(window.location.pathname);

// The skip link's target: the list's selected row or its first, the open article, else the panel.
function skipToArticles(event: MouseEvent) {
  event.preventDefault();
  const main = document.querySelector<HTMLElement>("main");
  const target =
    main?.querySelector<HTMLElement>('li.article-row a[aria-current="true"]') ??
    main?.querySelector<HTMLElement>("li.article-row a") ??
    main?.querySelector<HTMLElement>('[tabindex="-1"]') ??
    main;
  target?.focus();
}

/** Decides which view shows, and owns the dialogs and the subscribe flow. */
export function AppShell() {
  const client = useQueryClient();
  const location = useHistoryLocation();
  const route = useMemo(() => parseRoute(locationPath(location.pathname)), [location.pathname]);
  const scope = useMemo(() => currentScope(route, location.state), [route, location.state]);
  const [settled] = useState(createSettledSlugs);
  const { sidebar, lookup } = useSidebarData(settled);
  const status = usePollerStatus();
  const { data: settings } = useSettings();
  const aiEnabled = settings?.ai_enabled ?? false;
  const [unreadPreference, setUnreadPreference] = useStoredValue("unreadOnly", false);
  const [dialog, setDialog] = useState<DialogKind | null>(null);
  const [prefill, setPrefill] = useState<Prefill | null>(null);
  const [remembered, setRemembered] = useState<string | null>(null);
  // The control that had the focus when the open dialog was asked for, and the feed row that takes
  // the focus once a subscription has started.
  const dialogOpener = useRef<HTMLElement | null>(null);
  const [focusedFeed, setFocusedFeed] = useState<string | null>(null);
  const { setOpenMobile, toggleSidebar } = useSidebar();
  const refresh = useRefresh();
  const subscribe = useSubscribe(settled);

  useEventStream();
  useDesktopUpdates();
  usePreloadDialogs(dialogLoaders);

  const goTo = useCallback(
    (path: string) => {
      navigate(path);
      setOpenMobile(false);
    },
    [setOpenMobile],
  );
  const onNavigate = useCallback((s: Scope) => goTo(scopePath(s)), [goTo]);
  const onRefresh = useCallback(
    () => refresh.mutate(scope.kind === "feed" || scope.kind === "folder" ? scope : ALL),
    // The mutate function is stable.
    [scope],
  );
  const openDialog = useCallback((kind: DialogKind) => {
    dialogOpener.current = focusReturnTarget(document.activeElement);
    setDialog(kind);
  }, []);
  const closeDialog = () => {
    setDialog(null);
    setPrefill(null);
  };
  // A submitted add dialog hands the focus to the new feed's row instead.
  const returnFocus = () => {
    if (dialogOpener.current?.isConnected) focusIfPresent(dialogOpener.current);
    dialogOpener.current = null;
  };

  const openArticle = useCallback(
    (ref: ArticleRef, fromKeyboard: boolean) => {
      if (fromKeyboard) {
        navigate(articlePath(ref), { state: { listPath: scopePath(scope) } });
        setRemembered(articleKey(ref));
      } else {
        navigate(articlePath(ref));
      }
    },
    [scope],
  );
  const backToList = () => navigate(scopePath(scope));

  // Stable, so that the sidebar is not drawn again for a new function; it reads the route of the
  // latest render.
  const latestRoute = useRef({ route, scope });
  useLayoutEffect(() => {
    latestRoute.current = { route, scope };
  });
  const onSlugChange = useCallback((oldScope: Scope, newScope: Scope) => {
    const target = slugChangeTarget(latestRoute.current.route, latestRoute.current.scope, oldScope, newScope);
    if (target) navigate(target.path, { replace: true, state: target.state });
  }, []);
  const openSettings = useCallback(() => goTo(SETTINGS_PATH), [goTo]);
  const openFilters = useCallback((feed: string) => goTo(filtersPath(feed)), [goTo]);
  // The sidebar follows the data and the location a moment later, in the background, so that a
  // large library's sidebar neither holds back the first rows of a list nor takes long turns of
  // the main thread.
  const sidebarScope = useDeferredValue(route.kind === "settings" ? null : scope);
  const sidebarData = useDeferredValue(sidebar);

  const addFeed = (address: string, folder: string | null) => {
    closeDialog();
    const opener = dialogOpener.current;
    dialogOpener.current = null;
    const from = scope;
    const placeholder = { slug: newPendingSlug(), title: pendingTitle(address), folder };
    const pendingPath = scopePath({ kind: "feed", slug: placeholder.slug });
    // Whether the focus is still where the subscription put it, or lost with the placeholder's row.
    const focusUnmoved = () => {
      const active = document.activeElement;
      return !active || active === document.body || active.closest(`[data-row="feed:${CSS.escape(placeholder.slug)}"]`) !== null;
    };
    const tryAgain = () => {
      setPrefill({ address, folder });
      openDialog("add");
    };
    setFocusedFeed(placeholder.slug);
    subscribe
      .mutateAsync({ url: address, folder, placeholder })
      .then((added) => {
        if (currentPath() === pendingPath) navigate(scopePath({ kind: "feed", slug: added.slug }), { replace: true });
        // The focus that the placeholder's row held goes to the feed's own row.
        if (focusUnmoved()) setFocusedFeed(added.slug);
        if (added.ai_folder !== null) {
          const data = client.getQueryData<SidebarData>(queryKeys.sidebar);
          const name = data?.folders.find((f) => f.slug === added.ai_folder)?.name ?? added.ai_folder;
          toast(`Filed ${added.title} under ${name}`);
        }
      })
      .catch((error: unknown) => {
        if (currentPath() === pendingPath) navigate(scopePath(from), { replace: true });
        toast.error(errorMessage(error), { action: { label: "Try again", onClick: tryAgain } });
        // The focus goes back to the address as typed, for the reader to mend, and from there,
        // once done with, to the control that opened the dialog.
        if (focusUnmoved()) {
          tryAgain();
          dialogOpener.current = opener;
        }
      });
    navigate(pendingPath);
  };

  const chrome: ViewChrome = {
    scope,
    label: scopeLabel(scope, lookup),
    sidebar,
    lookup,
    status,
    onNavigate,
    onRefresh,
    shortcuts: { r: onRefresh, "[": toggleSidebar, "?": () => openDialog("shortcuts") },
    shortcutsEnabled: dialog === null,
  };

  let view;
  if (route.kind === "settings") {
    view = <SettingsPage chrome={chrome} />;
  } else if (route.kind === "filters") {
    view = <FiltersPage key={route.feed} chrome={chrome} feed={route.feed} />;
  } else if (route.article) {
    view = (
      <ArticleReader
        chrome={chrome}
        articleRef={route.article}
        unreadOnly={unreadOnlyFor(scope, unreadPreference)}
        onBack={backToList}
        onOpenArticle={openArticle}
      />
    );
  } else {
    view = (
      <ArticleList
        key={scopePath(scope)}
        chrome={chrome}
        unreadPreference={unreadPreference}
        onUnreadPreference={setUnreadPreference}
        initialSelection={remembered}
        onOpenArticle={openArticle}
        onAddFeed={() => openDialog("add")}
        onImport={() => openDialog("transfer")}
      />
    );
  }

  const addInitialFolder = prefill ? prefill.folder : scope.kind === "folder" ? scope.slug : null;

  return (
    <>
      <a
        href="#articles"
        onClick={skipToArticles}
        className="sr-only rounded-md bg-background text-sm font-medium shadow-md focus:not-sr-only focus:fixed focus:top-2 focus:left-2 focus:z-50 focus:px-3 focus:py-2 focus:ring-[3px] focus:ring-ring/50 focus:outline-none"
      >
        Skip to articles
      </a>
      <RefreshAnnouncer />
      <Sidebar>
        <LibrarySidebar
          scope={sidebarScope}
          sidebar={sidebarData}
          aiEnabled={aiEnabled}
          settled={settled}
          onNavigate={onNavigate}
          onOpenSettings={openSettings}
          onOpenFilters={openFilters}
          onOpenDialog={openDialog}
          onSlugChange={onSlugChange}
          focusedFeed={focusedFeed}
        />
      </Sidebar>
      <SidebarInset id="articles" tabIndex={-1}>
        {view}
      </SidebarInset>
      <Suspense fallback={null}>
        {dialog === "add" && (
          <AddFeedDialog
            sidebar={sidebar}
            aiEnabled={aiEnabled}
            initialAddress={prefill?.address ?? ""}
            initialFolder={addInitialFolder}
            onClose={closeDialog}
            onReturnFocus={returnFocus}
            onSubmit={addFeed}
          />
        )}
        {dialog === "transfer" && <TransferDialog onClose={closeDialog} onReturnFocus={returnFocus} />}
        {dialog === "shortcuts" && <ShortcutsDialog onClose={closeDialog} onReturnFocus={returnFocus} />}
      </Suspense>
    </>
  );
}
