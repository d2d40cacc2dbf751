import { Button } from "@/components/ui/button";

export function EmptyList({ kind }: { kind: "starred" | "unread" | "other" }) {
  const text = {
    starred: ["Nothing starred yet", "Press S on an article to keep it here."],
    unread: ["You're all caught up", "New articles show up here as your feeds update."],
    other: ["No articles yet", "larkspindle checks your feeds regularly; articles appear as they're published."],
  }[kind];
  return (
    <div className="py-16 text-center">
      <h2 className="text-[17px] font-medium">{text[0]}</h2>
      <p className="mx-auto mt-1.5 max-w-[46ch] text-sm text-muted-foreground">{text[1]}</p>
    </div>
  );
}

export function WelcomePanel({ onAdd, onImport }: { onAdd(): void; onImport(): void }) {
  return (
    <div className="py-16 text-center">
      <h2 className="text-2xl font-semibold tracking-tight">Start with a site you read</h2>
      <p className="mx-auto mt-2 max-w-[46ch] text-[15px] text-muted-foreground">
        Paste its address and larkspindle finds the feed, then keeps it up to date while it runs.
      </p>
      <div className="mt-6 flex flex-wrap justify-center gap-2">
        <Button onClick={onAdd}>Add a feed</Button>
        <Button variant="ghost" onClick={onImport}>
          Import from another reader
        </Button>
      </div>
    </div>
  );
}
