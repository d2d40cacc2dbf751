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

describe("isSidebarToggle", () => {
  it("is b with Command or Control", () => {
    expect(isSidebarToggle({ key: "b", metaKey: true, ctrlKey: false })).toBe(true);
    expect(isSidebarToggle({ key: "b", metaKey: false, ctrlKey: true })).toBe(true);
    expect(isSidebarToggle({ key: "b", metaKey: false, ctrlKey: false })).toBe(false);
    expect(isSidebarToggle({ key: "n", metaKey: true, ctrlKey: false })).toBe(false);
  });
});
