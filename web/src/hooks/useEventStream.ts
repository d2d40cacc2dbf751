import { useQueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { parsePollerEvent, pollerEventHandler } from "@/lib/pollerEvents";

/** One event-stream connection for the life of the page; reconnecting is the browser's own. */
export function useEventStream(): void {
  const client = useQueryClient();
  useEffect(() => {
    const apply = pollerEventHandler(client);
    const source = new EventSource("/api/events");
    source.onmessage = (message: MessageEvent<string>) => {
      const event = parsePollerEvent(message.data);
      if (event) apply(event);
    };
    return () => source.close();
  }, [client]);
}
