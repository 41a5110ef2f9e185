import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, reject } from "../test/fakeBridge";
import { settings } from "../test/fixtures";
import { changeLanguage, currentLanguage, direction, resetTranslationForTests, resolve, SUPPORTED_LANGUAGES, syncLanguage, translate } from "./index";

beforeEach(() => resetTranslationForTests());

describe("translation layer", () => {
  it("has the 17 languages in priority order", () => {
    expect(SUPPORTED_LANGUAGES.map((l) => l.code)).toEqual(["en", "zh", "zh-TW", "es", "fr", "de", "ja", "ko", "vi", "pl", "it", "ru", "uk", "pt", "cs", "tr", "ar"]);
  });

  it.each([
    ["pt-BR", "pt"], ["zh-TW", "zh-TW"], ["ZH-tw", "zh-TW"], ["zh-Hant-TW", "zh"], ["de-AT", "de"], ["AR", "ar"],
    ["nl", undefined], ["zh_TW", undefined], ["", undefined], [null, undefined], ["--", undefined], ["<script>", undefined],
  ])("resolves %s to %s", (text, code) => {
    expect(resolve(text)).toBe(code);
  });

  it.each([["ar", "rtl"], ["AR-eg", "rtl"], ["en", "ltr"], ["zh-TW", "ltr"], ["arx", "ltr"]])("direction of %s is %s", (code, dir) => {
    expect(direction(code)).toBe(dir);
  });

  it("sets lang and dir on the document at every change", () => {
    changeLanguage("ar");
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(document.documentElement.getAttribute("lang")).toBe("ar");
    changeLanguage("en");
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
  });

  it("keeps a key combination filled into Arabic text in one left-to-right run", () => {
    // Without the run the isolated modifier counts as neutral and shows as "V+Ctrl".
    changeLanguage("ar");
    expect(translate("settings.advanced.pasteMethod.options.clipboard", { modifier: "Ctrl" })).toContain("\u2066\u2068Ctrl\u2069+V\u2069");
  });

  it("fills placeholders, falls back to English, then to the default text, then the key", () => {
    expect(translate("errors.recordingFailed", { error: "<b>busy</b>" })).toBe("Failed to start recording: <b>busy</b>");
    changeLanguage("de"); // German lacks the audio-file page: English shows
    expect(translate("audioTranscribe.title")).toBe("Transcribe Audio File");
    expect(translate("no.such.key", undefined, "Fallback")).toBe("Fallback");
    expect(translate("no.such.key")).toBe("no.such.key");
  });

  it("follows app_language, else the system locale", async () => {
    const bridge = installFakeBridge({ get_app_settings: settings({ app_language: "pt-BR" }), "shell:locale": "de-AT" });
    await syncLanguage();
    expect(currentLanguage()).toBe("pt");
    bridge.on("get_app_settings", settings({ app_language: "" }));
    await syncLanguage();
    expect(currentLanguage()).toBe("de");
    bridge.on("get_app_settings", reject("settings store unreadable"));
    bridge.on("shell:locale", null);
    await syncLanguage();
    expect(currentLanguage()).toBe("de");
  });

  it.each(["nl", "garbage!!", "\u0000"])("keeps the language when app_language is %j", async (value) => {
    installFakeBridge({ get_app_settings: settings({ app_language: value }), "shell:locale": "fr-FR" });
    changeLanguage("ko");
    await syncLanguage();
    expect(currentLanguage()).toBe("ko");
  });

  it("keeps the language when the sync itself fails", async () => {
    installFakeBridge({ get_app_settings: () => { throw new Error("bridge down"); } });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    changeLanguage("fr");
    await syncLanguage();
    expect(currentLanguage()).toBe("fr");
    expect(warn).toHaveBeenCalledWith("Failed to sync language from settings:", expect.any(Error));
  });
});
