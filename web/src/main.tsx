import { QueryClientProvider } from "@tanstack/react-query";
import { domAnimation, LazyMotion, MotionConfig } from "motion/react";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Toaster } from "@/components/ui/sonner";
import { SidebarProvider } from "@/components/ui/sidebar";
import { TooltipProvider } from "@/components/ui/tooltip";
import { markTrafficLights } from "@/desktop/detect";
import { useStoredValue } from "@/hooks/useStoredValue";
import { createQueryClient } from "@/lib/queryClient";
import { toastError } from "@/lib/toastError";
import { AppShell } from "@/views/shell/AppShell";
import { startFirstFetches } from "@/views/shell/firstFetches";
import "./index.css";
import interLatin from "@fontsource-variable/inter/files/inter-latin-wght-normal.woff2?url";

// The first layout would otherwise start the font's download and be done again once it arrives.
function preloadFont(href: string) {
  const link = document.createElement("link");
  Object.assign(link, { rel: "preload", as: "font", type: "font/woff2", crossOrigin: "anonymous", href });
  document.head.append(link);
}

function Layout() {
  const [open, setOpen] = useStoredValue("sidebarOpen", true);
  return (
    <SidebarProvider open={open} onOpenChange={setOpen}>
      <AppShell />
    </SidebarProvider>
  );
}

markTrafficLights();
preloadFont(interLatin);
const queryClient = createQueryClient(toastError);
startFirstFetches(queryClient);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QueryClientProvider client={queryClient}>
      <LazyMotion features={domAnimation} strict>
        <MotionConfig reducedMotion="user" transition={{ duration: 0.25, ease: [0.25, 0.1, 0.25, 1] }}>
          <TooltipProvider delayDuration={400}>
            <Layout />
            <Toaster />
          </TooltipProvider>
        </MotionConfig>
      </LazyMotion>
    </QueryClientProvider>
  </StrictMode>,
);
