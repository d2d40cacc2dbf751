import { toast } from "sonner";
import { LoadingState } from "@/components/LoadingState";
import { ViewHeader } from "@/components/ViewHeader";
import { useDocumentTitle } from "@/hooks/useDocumentTitle";
import { useFilters, useSaveFilters } from "@/hooks/useFilters";
import { useAiFiltersActive } from "@/hooks/useSettings";
import { useViewKeys } from "@/hooks/useViewKeys";
import { isModifiedClick, navigate } from "@/lib/router";
import { SETTINGS_PATH } from "@/lib/scope";
import type { ViewChrome } from "@/views/shell/chrome";
import { FiltersForm } from "./FiltersForm";

export function FiltersPage({ chrome, feed }: { chrome: ViewChrome; feed: string }) {
  const title = chrome.lookup.feed(feed)?.title ?? feed;
  const filters = useFilters(feed);
  const save = useSaveFilters(feed);
  const active = useAiFiltersActive();
  useDocumentTitle(`Filters for ${title}`, chrome.sidebar?.total_unread);
  useViewKeys(chrome.shortcuts, chrome.shortcutsEnabled);

  let body;
  if (filters.isError) body = <p className="mt-10 text-[15px]">This feed no longer exists.</p>;
  else if (!filters.data) body = <LoadingState label="Loading the filters…" />;
  else {
    body = (
      <FiltersForm
        key={feed}
        saved={filters.data}
        saving={save.isPending}
        onSave={(next) =>
          save.mutate(next, {
            onSuccess: () => {
              toast.success(active ? "Filters saved. Checking every article again." : "Filters saved");
              chrome.onNavigate({ kind: "feed", slug: feed });
            },
          })
        }
      />
    );
  }

  return (
    <>
      <ViewHeader chrome={chrome} title="Filters" />
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-190 px-5 pt-11 pb-24 md:px-8">
          <h1 className="text-[32px] leading-tight font-semibold tracking-[-0.025em] break-words">Filters for {title}</h1>
          <p className="mt-3 max-w-[62ch] text-[15px] text-muted-foreground">
            Say in your own words what you want from {title}. larkspindle reads each article and keeps out what doesn’t
            fit. Nothing is deleted: change your filters and every article is checked again. Starred articles always
            stay.
          </p>
          {active === false && (
            <p className="mt-6 rounded-lg bg-secondary px-4 py-3 text-sm">
              AI filters are off, so these filters aren’t applied.{" "}
              <a
                href={SETTINGS_PATH}
                onClick={(e) => {
                  if (isModifiedClick(e)) return;
                  e.preventDefault();
                  navigate(SETTINGS_PATH);
                }}
                className="font-medium underline underline-offset-3"
              >
                Turn them on in Settings
              </a>
              .
            </p>
          )}
          {body}
        </div>
      </div>
    </>
  );
}
