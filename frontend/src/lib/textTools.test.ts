import { describe, expect, it } from "vitest";
import { formatPlayerTime, isAcceptableCustomWord, isSupportedAudioFile, parseHistoryLimit, sanitizeCustomWord, textDirection } from "./textTools";
import { searchLanguages, SPEECH_LANGUAGES } from "./speechLanguages";

describe("audio files", () => {
  it.each([
    ["/home/u/talk.wav", true],
    ["/home/u/TALK.M4A", true],
    ["/a/b.Flac", true],
    ["/a/b.ogg", true],
    ["/a/notes.txt", false],
    ["/a/b.wav.txt", false],
    ["/a/wav", false],
    ["/a.wav/folder", false],
  ])("%s accepted: %s", (path, ok) => expect(isSupportedAudioFile(path)).toBe(ok));
});

describe("direction of a transcript", () => {
  it.each([
    ["Hello world", "ltr"],
    ["مرحبا بالعالم", "rtl"],
    ["שלום עולם", "rtl"],
    ["abc abc abc abc مرحب", "ltr"],
    ["ok مرحبا", "rtl"],
    ["", "ltr"],
  ])("%s is %s", (text, dir) => expect(textDirection(text)).toBe(dir));
});

describe("custom words", () => {
  it.each([
    ["  Sorvi  ", true, "Sorvi"],
    ["two words", false, "two words"],
    ["<b>&x'\"", true, "bx"],
    ["<>", false, ""],
    ["x".repeat(50), true, "x".repeat(50)],
    ["x".repeat(51), false, "x".repeat(51)],
    ["   ", false, ""],
  ])("%j acceptable: %s", (text, ok, word) => {
    expect(isAcceptableCustomWord(text)).toBe(ok);
    expect(sanitizeCustomWord(text)).toBe(word);
  });
});

describe("history limit", () => {
  it.each([
    ["15", 15],
    ["0", 0],
    ["abc", null],
    ["-3", null],
    ["", null],
  ])("%j reads %s", (text, value) => expect(parseHistoryLimit(text)).toBe(value));
});

describe("player times", () => {
  it.each([
    [0, "0:00"],
    [5.9, "0:05"],
    [65, "1:05"],
    [Number.NaN, "0:00"],
    [Number.POSITIVE_INFINITY, "0:00"],
  ])("%s reads %s", (s, text) => expect(formatPlayerTime(s)).toBe(text));
});

describe("speech languages", () => {
  it("lists 102 languages, automatic first, and searches labels in any case", () => {
    expect(SPEECH_LANGUAGES).toHaveLength(102);
    expect(SPEECH_LANGUAGES[0]).toEqual({ value: "auto", label: "Auto Detect" });
    expect(searchLanguages(SPEECH_LANGUAGES, "CHIN").map((l) => l.value)).toEqual(["zh-Hans", "zh-Hant"]);
    expect(searchLanguages(SPEECH_LANGUAGES, "zzz")).toEqual([]);
  });
});
