import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { changeLanguage, resetTranslationForTests } from "../../i18n";
import { Dropdown, SettingRow, Spinner } from "./controls";
import { placeTooltip } from "./tooltipPlacement";

const icon = (left: number, top: number) => ({ left, right: left + 16, top, bottom: top + 16 });

describe("tooltip placement", () => {
  it.each([
    ["top request with room above", icon(400, 300), "top", { side: "top", top: 300 - 8 - 60, left: 308, arrow: 100 }],
    ["top request near the top edge", icon(400, 20), "top", { side: "bottom", top: 44, left: 308, arrow: 100 }],
    ["bottom request near the bottom edge", icon(400, 700), "bottom", { side: "top", top: 632, left: 308, arrow: 100 }],
    ["near the right edge", icon(790, 300), "top", { side: "top", top: 232, left: 800 - 12 - 200, arrow: 188 }],
    ["near the left edge", icon(0, 300), "top", { side: "top", top: 232, left: 12, arrow: 12 }],
  ] as const)("%s", (_, rect, requested, expected) => {
    expect(placeTooltip(rect, requested, 60, 800, 760)).toEqual(expected);
  });
});

describe("drop-down list", () => {
  const options = [
    { value: "a", label: "Alpha" },
    { value: "b", label: "Beta", disabled: true },
  ];

  it("refreshes on every opening only, and reports a choice", () => {
    const refresh = vi.fn();
    const select = vi.fn();
    render(<Dropdown options={options} selectedValue="a" onSelect={select} onRefresh={refresh} />);
    const button = screen.getByRole("button");
    fireEvent.click(button);
    fireEvent.click(button);
    fireEvent.click(button);
    expect(refresh).toHaveBeenCalledTimes(2);
    fireEvent.click(screen.getByText("Beta"));
    expect(select).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("option", { name: "Alpha" }));
    expect(select).toHaveBeenCalledWith("a");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("shows the placeholder for an unknown value and a notice for no options", () => {
    render(<Dropdown options={[]} selectedValue="zzz" onSelect={() => {}} placeholder="Pick one" />);
    expect(screen.getByRole("button").textContent).toContain("Pick one");
    fireEvent.click(screen.getByRole("button"));
    expect(screen.getByText("No options found")).toBeTruthy();
  });

  it("is worked from the keyboard alone: arrows, Home/End, a letter, Enter or Space, Escape", () => {
    const select = vi.fn();
    const many = [
      { value: "none", label: "None" },
      { value: "alt", label: "Right Alt" },
      { value: "off", label: "Off", disabled: true },
      { value: "ctrl", label: "Left Ctrl" },
      { value: "super", label: "Right Super" },
    ];
    render(<Dropdown options={many} selectedValue="alt" onSelect={select} label="Hotkey 1" />);
    const button = screen.getByRole("button", { name: "Hotkey 1: Right Alt" });
    const marked = () => document.getElementById(button.getAttribute("aria-activedescendant") ?? "")?.textContent;
    fireEvent.keyDown(button, { key: "ArrowDown" });
    expect(screen.getByRole("listbox", { name: "Hotkey 1" })).toBeTruthy();
    expect(marked()).toBe("Right Alt");
    fireEvent.keyDown(button, { key: "ArrowDown" });
    expect(marked()).toBe("Left Ctrl");
    fireEvent.keyDown(button, { key: "End" });
    expect(marked()).toBe("Right Super");
    fireEvent.keyDown(button, { key: "Home" });
    expect(marked()).toBe("None");
    fireEvent.keyDown(button, { key: "r" });
    expect(marked()).toBe("Right Alt");
    fireEvent.keyDown(button, { key: "r" });
    expect(marked()).toBe("Right Super");
    fireEvent.keyDown(button, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(select).not.toHaveBeenCalled();
    fireEvent.keyDown(button, { key: "ArrowUp" });
    fireEvent.keyDown(button, { key: "ArrowUp" });
    fireEvent.keyDown(button, { key: "Enter" });
    expect(select).toHaveBeenLastCalledWith("none");
    fireEvent.keyDown(button, { key: "ArrowDown" });
    fireEvent.keyDown(button, { key: "ArrowDown" });
    fireEvent.keyDown(button, { key: " " });
    expect(select).toHaveBeenLastCalledWith("ctrl");
  });

  it("closes on a mouse press outside", () => {
    render(<div><span>outside</span><Dropdown options={options} selectedValue={null} onSelect={() => {}} /></div>);
    fireEvent.click(screen.getByRole("button"));
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.mouseDown(screen.getByText("outside"));
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("accessible names", () => {
  it.each([
    ["en", "More information", "Loading"],
    ["de", "Weitere Informationen", "Laden"],
    ["ar", "مزيد من المعلومات", "جارٍ التحميل"],
  ])("follow the language (%s)", async (code, info, loading) => {
    resetTranslationForTests();
    await act(async () => changeLanguage(code));
    render(
      <>
        <SettingRow title="Row" description="Explained" />
        <Spinner />
      </>,
    );
    expect(screen.getByRole("button", { name: info })).toBeTruthy();
    expect(screen.getByRole("status", { name: loading })).toBeTruthy();
  });
});
