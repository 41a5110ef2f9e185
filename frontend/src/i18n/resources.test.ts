// The shipped resources through the translation layer: every language shows its own texts,
// English exactly where a language has no text of its own, and never a raw key.
import { beforeEach, describe, expect, it } from "vitest";
import { changeLanguage, resetTranslationForTests, SUPPORTED_LANGUAGES, translate } from "./index";
import ar from "./ar.json";
import de from "./de.json";
import en from "./en.json";
import fr from "./fr.json";

type Resource = { [key: string]: string | Resource };

function keys(resource: Resource, prefix = ""): string[] {
  return Object.entries(resource).flatMap(([name, value]) =>
    typeof value === "string" ? [`${prefix}${name}`] : keys(value, `${prefix}${name}.`),
  );
}

function textOf(resource: Resource, key: string, prefix = ""): string | undefined {
  for (const [name, value] of Object.entries(resource)) {
    const path = `${prefix}${name}`;
    if (path === key && typeof value === "string") return value;
    if (typeof value !== "string" && key.startsWith(`${path}.`)) {
      const found = textOf(value, key, `${path}.`);
      if (found !== undefined) return found;
    }
  }
  return undefined;
}

const englishKeys = keys(en as Resource);
const shortcutRows = (key: string) => key.startsWith("settings.general.shortcuts.");
const audioFilePage = (key: string) => key === "sidebar.audioTranscribe" || key.startsWith("audioTranscribe.");

beforeEach(() => resetTranslationForTests());

describe("shipped translations", () => {
  it.each(SUPPORTED_LANGUAGES.map((l) => l.code))("%s shows a text for every English key, never the key", (code) => {
    changeLanguage(code);
    for (const key of englishKeys) {
      const text = translate(key);
      expect(text, key).not.toBe(key);
      expect(text.trim(), key).not.toBe("");
    }
  });

  it("German shows the audio-file page and its sidebar entry in English, the rest in German", () => {
    changeLanguage("de");
    expect(translate("sidebar.audioTranscribe")).toBe("File");
    expect(translate("audioTranscribe.title")).toBe("Transcribe Audio File");
    expect(translate("audioTranscribe.error", { error: "bad file" })).toBe("Transcription failed: bad file");
    for (const key of englishKeys.filter((k) => !audioFilePage(k) && !shortcutRows(k))) {
      expect(translate(key), key).toBe(textOf(de as Resource, key));
    }
    expect(translate("sidebar.general")).toBe("Allgemein");
  });

  it("Arabic shows the shortcut rows in English and everything else in Arabic", () => {
    changeLanguage("ar");
    expect(translate("settings.general.shortcuts.title")).toBe("Shortcuts");
    expect(translate("settings.general.shortcuts.addSecondHotkey")).toBe("Add Second Hotkey");
    for (const key of englishKeys.filter((k) => !shortcutRows(k))) {
      expect(translate(key), key).toBe(textOf(ar as Resource, key));
    }
    expect(translate("sidebar.audioTranscribe")).toBe("ملف");
  });

  it("French has a text of its own for every key", () => {
    changeLanguage("fr");
    for (const key of englishKeys) expect(translate(key), key).toBe(textOf(fr as Resource, key));
  });

  it("finds model texts whose id holds dots", () => {
    changeLanguage("fr");
    expect(translate("onboarding.models.parakeet-tdt-0.6b-v3.description", undefined, "")).toBe(
      "Rapide et précis. CoreML sur Apple Silicon, FP32 sur les autres plateformes.",
    );
    changeLanguage("en");
    expect(translate("onboarding.models.parakeet-tdt-0.6b-v2.name", undefined, "")).toBe("Parakeet V2");
    expect(translate("onboarding.models.parakeet-tdt-0.6b-v9.name", undefined, "catalogue name")).toBe("catalogue name");
  });

  it("fills placeholders with their values as plain text in every language", () => {
    for (const { code } of SUPPORTED_LANGUAGES) {
      changeLanguage(code);
      const text = translate("modelSelector.deleteModel", { modelName: "<img src=x>" });
      expect(text, code).toContain("<img src=x>");
      expect(text, code).not.toContain("{{");
    }
  });

  it("does not treat inherited object members as texts", () => {
    expect(translate("constructor")).toBe("constructor");
    expect(translate("sidebar.__proto__", undefined, "none")).toBe("none");
  });
});
