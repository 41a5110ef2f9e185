// Switching the language at run time: mounted parts re-render in place, the layout mirrors for
// Arabic, numbers follow the language, and user content keeps its own direction.
import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { App, sectionPages } from "../App";
import { ModelCard } from "../components/settings/models/ModelCard";
import { resetModelStoreForTests } from "../stores/modelStore";
import { resetSettingsStoreForTests } from "../stores/settingsStore";
import { flush, installFakeBridge } from "../test/fakeBridge";
import { model, settings } from "../test/fixtures";
import { changeLanguage, resetTranslationForTests, translate } from "./index";

beforeEach(async () => {
  resetTranslationForTests();
  resetSettingsStoreForTests();
  await resetModelStoreForTests();
  for (const k of Object.keys(sectionPages)) delete sectionPages[k];
});

function bridge() {
  return installFakeBridge({
    has_any_models_available: true,
    "shell:platform": "linux",
    "shell:os_type": "linux",
    "shell:version": "0.11.4",
    "shell:update_check": null,
    "shell:locale": null,
    initialize_input_simulation: null,
    initialize_shortcuts: null,
    get_available_microphones: [],
    get_available_output_devices: [],
    get_app_settings: settings({ app_language: "en" }),
    get_default_settings: settings(),
    check_custom_sounds: { start: false, stop: false },
    get_transcription_model_status: null,
  });
}

function sidebarLabels() {
  return Array.from(document.querySelectorAll(".sidebar-entry")).map((e) => e.textContent?.trim());
}

describe("language switch at run time", () => {
  it("re-renders the mounted layout without a reload and mirrors it for Arabic", async () => {
    bridge();
    render(<App />);
    await flush();
    await flush();
    const layout = screen.getByTestId("main-layout");
    expect(sidebarLabels()).toEqual(["General", "Models", "File", "Advanced", "History", "About"]);

    await act(async () => changeLanguage("de"));
    expect(screen.getByTestId("main-layout")).toBe(layout);
    expect(sidebarLabels()).toEqual(["Allgemein", "Modelle", "File", "Erweitert", "Verlauf", "Über"]);
    expect(layout.getAttribute("dir")).toBe("ltr");

    await act(async () => changeLanguage("ar"));
    expect(sidebarLabels()).toEqual(["عام", "النماذج", "ملف", "متقدم", "السجل", "حول"]);
    expect(layout.getAttribute("dir")).toBe("rtl");
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(document.documentElement.getAttribute("lang")).toBe("ar");

    await act(async () => changeLanguage("en"));
    expect(layout.getAttribute("dir")).toBe("ltr");
    expect(sidebarLabels()[0]).toBe("General");
  });

  it("writes a model card's size in the numbers of the language", async () => {
    const card = model("large", { size_mb: 1536 });
    const view = render(<ModelCard model={card} status="downloadable" onDownload={() => {}} />);
    expect(view.container.querySelector(".model-size")?.textContent).toBe("1.5 GB");
    await act(async () => changeLanguage("de"));
    expect(view.container.querySelector(".model-size")?.textContent).toBe("1,5 GB");
    await act(async () => changeLanguage("fr"));
    expect(view.container.querySelector(".model-size")?.textContent).toBe("1,5 GB");
  });

  it("sets a model name apart from the surrounding text", () => {
    const view = render(<ModelCard model={model("small")} status="downloadable" onDownload={() => {}} />);
    expect(view.container.querySelector("bdi.model-name")?.textContent).toBe("Whisper Small");
  });

  it("isolates filled values inside right-to-left sentences only", () => {
    changeLanguage("ar");
    expect(translate("modelSelector.deleteModel", { modelName: "Whisper Small" })).toBe("حذف \u2068Whisper Small\u2069");
    expect(translate("errors.loadDirectory", { error: "/home/u/x: denied" })).toContain("\u2068/home/u/x: denied\u2069");
    changeLanguage("de");
    expect(translate("modelSelector.deleteModel", { modelName: "Whisper Small" })).toBe("Whisper Small löschen");
  });
});
