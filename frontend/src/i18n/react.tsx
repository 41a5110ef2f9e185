import { Fragment, useSyncExternalStore } from "react";
import { currentLanguage, direction, onLanguageChanged, translate } from "./index";

export function useLanguage(): string {
  return useSyncExternalStore(onLanguageChanged, currentLanguage, currentLanguage);
}

// Re-renders the caller on every language change.
export function useTranslation() {
  const language = useLanguage();
  return { t: translate, language, dir: direction(language) };
}

// A text whose only markup is <code>…</code> (the prompt tip): the pieces become text nodes and
// code elements, never parsed HTML.
export function CodeText({ text }: { text: string }) {
  const parts = text.split(/(<code>[\s\S]*?<\/code>)/g);
  return (
    <>
      {parts.map((part, i) => {
        const m = /^<code>([\s\S]*)<\/code>$/.exec(part);
        return m ? <code key={i}>{m[1]}</code> : <Fragment key={i}>{part}</Fragment>;
      })}
    </>
  );
}
