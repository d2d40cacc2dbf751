// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { bindingFor, isSidebarToggle, type KeyPress } from "./keys";

const press = (key: string, more: Partial<KeyPress> = {}): KeyPress => ({
  key,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  target: document.body,
  ...more,
});

function element(html: string): Element {
  const host = document.createElement("div");
  host.innerHTML = html;
  document.body.append(host);
  return host.querySelector("[data-target]")!;
}

describe("bindingFor", () => {
  const s = vi.fn();
  const A = vi.fn();
  const bindings = { s, A };

  it("runs the binding of the key value, case-sensitively", () => {
    expect(bindingFor(press("s"), bindings)).toBe(s);
    expect(bindingFor(press("A"), bindings)).toBe(A);
    expect(bindingFor(press("a"), bindings)).toBeNull();
    expect(bindingFor(press("S"), bindings)).toBeNull();
  });

  it.each([{ metaKey: true }, { ctrlKey: true }, { altKey: true }])("ignores a press with %o", (mods) => {
    expect(bindingFor(press("s", mods), bindings)).toBeNull();
  });

  it.each([
    '<input data-target type="text">',
    '<input data-target type="password">',
    "<textarea data-target></textarea>",
    "<select data-target></select>",
    '<div contenteditable="true"><p data-target>text</p></div>',
    '<div contenteditable="" data-target></div>',
  ])("ignores a press typed into %s", (html) => {
    expect(bindingFor(press("s", { target: element(html) }), bindings)).toBeNull();
  });

  it("keeps a press on other elements, such as a focused link or button", () => {
    expect(bindingFor(press("s", { target: element('<a data-target href="/x">x</a>') }), bindings)).toBe(s);
    expect(bindingFor(press("s", { target: element('<div contenteditable="false"><button data-target>b</button></div>') }), bindings)).toBe(s);
  });
});

describe("keys a focused control keeps", () => {
  const run = vi.fn();
  const all = Object.fromEntries(["Enter", " ", "ArrowDown", "j", "Escape", "s"].map((k) => [k, run]));
  const kept = (html: string) =>
    ["Enter", " ", "ArrowDown", "j", "Escape", "s"].filter((key) => bindingFor(press(key, { target: element(html) }), all) === null);

  it.each([
    ["a link keeps Enter", '<a data-target href="/x">x</a>', ["Enter"]],
    ["a button keeps Enter and Space", "<button data-target>b</button>", ["Enter", " "]],
    ["a menu trigger keeps the arrows too", '<button data-target aria-haspopup="menu">m</button>', ["Enter", " ", "ArrowDown"]],
    ["a toggle-group item keeps the arrows", '<div role="radiogroup"><button data-target role="radio">r</button></div>', ["Enter", " ", "ArrowDown"]],
    ["a menu keeps every key", '<div role="menu"><div data-target role="menuitem">i</div></div>', ["Enter", " ", "ArrowDown", "j", "Escape", "s"]],
    ["a dialog keeps every key", '<div role="dialog"><button data-target>Close</button></div>', ["Enter", " ", "ArrowDown", "j", "Escape", "s"]],
    ["an article row is the view's", '<a data-target data-view-keys href="/feeds/a/b">row</a>', []],
    ["a plain element keeps nothing", '<div data-target tabindex="-1">reader</div>', []],
  ])("%s", (_name, html, keys) => {
    expect(kept(html)).toEqual(keys);
  });

  it("leaves a press that a control has already acted on", () => {
    expect(bindingFor(press("Escape", { defaultPrevented: true }), all)).toBeNull();
  });
});

describe("isSidebarToggle", () => {
  it("is b with Command or Control", () => {
    expect(isSidebarToggle({ key: "b", metaKey: true, ctrlKey: false })).toBe(true);
    expect(isSidebarToggle({ key: "b", metaKey: false, ctrlKey: true })).toBe(true);
    expect(isSidebarToggle({ key: "b", metaKey: false, ctrlKey: false })).toBe(false);
    expect(isSidebarToggle({ key: "n", metaKey: true, ctrlKey: false })).toBe(false);
  });
});
