import { useEffect, useRef, useState } from "react";
import { useTranslation } from "../../../i18n/react";
import { searchLanguages, type SpeechLanguage } from "../../../lib/speechLanguages";

// A searchable list of languages that opens under a button: the search field takes the focus,
// Enter picks the first language the search found, Escape or a press outside closes and clears the search.
export function LanguageSearchList({
  buttonLabel,
  buttonClassName = "",
  options,
  leading,
  onPick,
  disabled = false,
}: {
  buttonLabel: string;
  buttonClassName?: string;
  options: SpeechLanguage[];
  leading?: SpeechLanguage[];
  onPick: (value: string) => void;
  disabled?: boolean;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const ref = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const found = searchLanguages(options, search);

  const option = (l: SpeechLanguage) => (
    <li key={l.value} role="option" aria-selected={false} className="dropdown-option" onClick={() => pick(l.value)}>
      {l.label}
    </li>
  );

  const close = () => {
    setOpen(false);
    setSearch("");
  };
  const pick = (value: string) => {
    onPick(value);
    close();
  };

  useEffect(() => {
    if (!open) return;
    input.current?.focus();
    const onPress = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  return (
    <div className="language-search" ref={ref}>
      <button type="button" className={`dropdown-button ${buttonClassName}`} aria-expanded={open} disabled={disabled} onClick={() => (open ? close() : setOpen(true))}>
        <span className="dropdown-label">{buttonLabel}</span>
        <span className={`chevron${open ? " open" : ""}`}>▾</span>
      </button>
      {open && (
        <div className="dropdown-list language-list">
          <input
            ref={input}
            className="text-input compact"
            placeholder={t("settings.general.language.searchPlaceholder")}
            value={search}
            onChange={(e) => setSearch(e.currentTarget.value)}
            onKeyDown={(e) => {
              // Enter takes the first language the search found; fixed entries above it are not found.
              if (e.key === "Enter" && found.length > 0) {
                e.preventDefault();
                pick(found[0].value);
              } else if (e.key === "Escape") {
                e.preventDefault();
                close();
              }
            }}
          />
          <ul role="listbox">
            {(leading ?? []).map(option)}
            {found.length === 0 ? <li className="dropdown-empty">{t("settings.general.language.noResults")}</li> : found.map(option)}
          </ul>
        </div>
      )}
    </div>
  );
}
