// Small text rules of the settings pages: accepted audio files, the direction of a transcript,
// custom words and the history limit.

export const AUDIO_EXTENSIONS = ["wav", "mp3", "flac", "ogg", "aac", "m4a"];

// Compared in lower case, after the last ".".
export function isSupportedAudioFile(path: string): boolean {
  const name = path.split("/").pop() ?? "";
  const dot = name.lastIndexOf(".");
  if (dot < 0) return false;
  return AUDIO_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}

export function fileNameOf(path: string): string {
  return path.split("/").pop() ?? path;
}

const RTL_RANGES: [number, number][] = [
  [0x0590, 0x05ff],
  [0x0600, 0x06ff],
  [0x0750, 0x077f],
  [0x08a0, 0x08ff],
  [0xfb50, 0xfdff],
  [0xfe70, 0xfeff],
];

// Right to left when more than 30 % of the characters are Hebrew or Arabic.
export function textDirection(text: string): "rtl" | "ltr" {
  const chars = [...text];
  if (chars.length === 0) return "ltr";
  let rtl = 0;
  for (const c of chars) {
    const cp = c.codePointAt(0)!;
    if (RTL_RANGES.some(([lo, hi]) => cp >= lo && cp <= hi)) rtl++;
  }
  return rtl / chars.length > 0.3 ? "rtl" : "ltr";
}

export const MAX_CUSTOM_WORD_LENGTH = 50;

// Trimmed, with the characters that could read as markup removed.
export function sanitizeCustomWord(text: string): string {
  return text.trim().replace(/[<>"'&]/g, "");
}

// A word is taken when it is not empty, holds no blank and has at most 50 characters.
export function isAcceptableCustomWord(text: string): boolean {
  const word = sanitizeCustomWord(text);
  return word.length > 0 && !/\s/.test(word) && [...word].length <= MAX_CUSTOM_WORD_LENGTH;
}

// A typed history limit read as a base-10 integer; letters or a negative number give nothing.
export function parseHistoryLimit(text: string): number | null {
  const value = Number.parseInt(text, 10);
  return Number.isNaN(value) || value < 0 ? null : value;
}

// minutes:seconds with two-digit seconds; a time that is not finite reads "0:00".
export function formatPlayerTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}
