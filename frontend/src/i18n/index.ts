// The translation layer: 17 nested resources, English as source and fall-back, {{name}}
// placeholders, and the document's lang/dir kept in line with the current language.
import { commands } from "../bindings";
import { shell } from "../lib/shell";

type Resource = { [key: string]: string | Resource };

export interface LanguageInfo {
  code: string;
  name: string;
  nativeName: string;
  priority: number;
  direction: "ltr" | "rtl";
}

export const SUPPORTED_LANGUAGES: readonly LanguageInfo[] = [
  { code: "en", name: "English", nativeName: "English", priority: 1, direction: "ltr" },
  { code: "zh", name: "Simplified Chinese", nativeName: "简体中文", priority: 2, direction: "ltr" },
  { code: "zh-TW", name: "Traditional Chinese", nativeName: "繁體中文", priority: 3, direction: "ltr" },
  { code: "es", name: "Spanish", nativeName: "Español", priority: 4, direction: "ltr" },
  { code: "fr", name: "French", nativeName: "Français", priority: 5, direction: "ltr" },
  { code: "de", name: "German", nativeName: "Deutsch", priority: 6, direction: "ltr" },
  { code: "ja", name: "Japanese", nativeName: "日本語", priority: 7, direction: "ltr" },
  { code: "ko", name: "Korean", nativeName: "한국어", priority: 8, direction: "ltr" },
  { code: "vi", name: "Vietnamese", nativeName: "Tiếng Việt", priority: 9, direction: "ltr" },
  { code: "pl", name: "Polish", nativeName: "Polski", priority: 10, direction: "ltr" },
  { code: "it", name: "Italian", nativeName: "Italiano", priority: 11, direction: "ltr" },
  { code: "ru", name: "Russian", nativeName: "Русский", priority: 12, direction: "ltr" },
  { code: "uk", name: "Ukrainian", nativeName: "Українська", priority: 13, direction: "ltr" },
  { code: "pt", name: "Portuguese", nativeName: "Português", priority: 14, direction: "ltr" },
  { code: "cs", name: "Czech", nativeName: "Čeština", priority: 15, direction: "ltr" },
  { code: "tr", name: "Turkish", nativeName: "Türkçe", priority: 16, direction: "ltr" },
  { code: "ar", name: "Arabic", nativeName: "العربية", priority: 17, direction: "rtl" },
];

const RTL = new Set(SUPPORTED_LANGUAGES.filter((l) => l.direction === "rtl").map((l) => l.code));

// Every resource beside this file joins the bundle; a language without one falls back to English.
// They come in as text and each is parsed the first time its language is looked up: a start
// parses English and the stored language, not all seventeen, before the first paint.
const sources = import.meta.glob<string>("./*.json", { eager: true, query: "?raw", import: "default" });
const texts = new Map<string, string>();
for (const [path, text] of Object.entries(sources)) texts.set(path.replace(/^\.\//, "").replace(/\.json$/, ""), text);
const parsed = new Map<string, Resource>();

function resourceOf(code: string): Resource | undefined {
  let resource = parsed.get(code);
  if (resource === undefined) {
    const text = texts.get(code);
    if (text === undefined) return undefined;
    resource = JSON.parse(text) as Resource;
    parsed.set(code, resource);
  }
  return resource;
}

let current = "en";
const listeners = new Set<(code: string) => void>();

// Keys are dotted paths, but a name inside the path may hold dots itself (the model id
// "parakeet-tdt-0.6b-v2"), so each step also tries the following parts joined back together.
function lookup(resource: Resource | undefined, key: string): string | undefined {
  const parts = key.split(".");
  const walk = (node: string | Resource | undefined, from: number): string | undefined => {
    if (from === parts.length) return typeof node === "string" ? node : undefined;
    if (node === undefined || typeof node === "string") return undefined;
    for (let to = from + 1; to <= parts.length; to++) {
      const name = parts.slice(from, to).join(".");
      if (!Object.prototype.hasOwnProperty.call(node, name)) continue;
      const found = walk(node[name], to);
      if (found !== undefined) return found;
    }
    return undefined;
  };
  return walk(resource, 0);
}

// In a right-to-left language each filled value (a model name, a path, an error text) is set
// between Unicode isolate marks, so a left-to-right value keeps its own order inside the
// sentence instead of being reordered with it.
const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";

function fill(text: string, values?: Record<string, unknown>, isolate = false): string {
  if (!values) return text;
  return text.replace(/\{\{\s*([\w.]+)\s*\}\}/g, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(values, name)) return whole;
    const value = String(values[name]);
    return isolate ? `${FIRST_STRONG_ISOLATE}${value}${POP_DIRECTIONAL_ISOLATE}` : value;
  });
}

// Texts with their values filled. React puts the result into text nodes, so a filled value
// never becomes markup.
export function translate(key: string, values?: Record<string, unknown>, defaultText?: string): string {
  const text = lookup(resourceOf(current), key) ?? lookup(resourceOf("en"), key) ?? defaultText ?? key;
  return fill(text, values, direction(current) === "rtl");
}

// Whether the current language (not the fall-back) holds a non-empty text for the key.
export function hasOwnText(key: string): boolean {
  const text = lookup(resourceOf(current), key);
  return text !== undefined && text !== "";
}

export function currentLanguage(): string {
  return current;
}

export function direction(code: string): "ltr" | "rtl" {
  const base = (code.split("-")[0] ?? "").toLowerCase();
  return RTL.has(base) ? "rtl" : "ltr";
}

export function resolve(text: string | null | undefined): string | undefined {
  if (!text) return undefined;
  const lower = text.toLowerCase();
  const exact = SUPPORTED_LANGUAGES.find((l) => l.code.toLowerCase() === lower);
  if (exact) return exact.code;
  const base = lower.split("-")[0];
  return SUPPORTED_LANGUAGES.find((l) => l.code.toLowerCase() === base)?.code;
}

function applyToDocument(code: string) {
  document.documentElement.setAttribute("lang", code);
  document.documentElement.setAttribute("dir", direction(code));
}

export function changeLanguage(code: string) {
  if (!SUPPORTED_LANGUAGES.some((l) => l.code === code)) return;
  const changed = code !== current;
  current = code;
  applyToDocument(code);
  if (changed) for (const l of Array.from(listeners)) l(code);
}

export function onLanguageChanged(listener: (code: string) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export async function syncLanguage(): Promise<void> {
  try {
    const result = await commands.getAppSettings();
    let code: string | undefined;
    if (result.status === "ok" && result.data.app_language) {
      code = resolve(result.data.app_language);
    } else {
      code = resolve(await shell.locale());
    }
    if (code && code !== current) changeLanguage(code);
  } catch (e) {
    console.warn("Failed to sync language from settings:", e);
  }
}

// Start-up of either page: English first, then follow the settings without waiting for them.
export function startTranslation() {
  current = "en";
  applyToDocument("en");
  void syncLanguage();
}

// Test hook: back to a fresh English layer.
export function resetTranslationForTests() {
  current = "en";
  listeners.clear();
  applyToDocument("en");
}
