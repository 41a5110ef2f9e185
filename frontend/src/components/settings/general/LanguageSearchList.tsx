import { useEffect, useRef, useState } from "react";
import { useTranslation } from "../../../i18n/react";
import { searchLanguages, type SpeechLanguage } from "../../../lib/speechLanguages";
import { useRowTitle } from "../../ui/controls";
import { ChevronDownIcon } from "../../ui/icons";

let nextId = 1;

// A searchable list of languages that opens under a button: the search field takes the focus,
// the arrows mark a language (the fixed entries above the found ones too), Enter picks the
// marked one, Escape or a press outside closes and clears the search.
export function LanguageSearchList({
  buttonLabel,
  buttonClassName = "",
  options,
  leading,
  onPick,
  disabled = false,
  label,
}: {
  buttonLabel: string;
  buttonClassName?: string;
  options: SpeechLanguage[];
  leading?: SpeechLanguage[];
  onPick: (value: string) => void;
  disabled?: boolean;
  label?: string;
}) {
  const { t } = useTranslation();
  const rowTitle = useRowTitle();
  const name = label ?? rowTitle;
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const [marked, setMarked] = useState(-1);
  const ref = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const listId = useRef(`language-list-${nextId++}`).current;
  const found = searchLanguages(options, search);
  const fixed = leading ?? [];
  const shown = [...fixed, ...found];
  // Typing marks the first language found; the fixed entries are reached with the arrows.
  const current = marked >= 0 && marked < shown.length ? marked : found.length > 0 ? fixed.length : -1;

  const close = () => {
    setOpen(false);
    setSearch("");
    setMarked(-1);
  };
  const pick = (value: string) => {
    onPick(value);
    close();
  };

  useEffect(() => {
    if (!open) return;
    input.current?.focus();
    const onPress = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) {
        setOpen(false);
        setSearch("");
        setMarked(-1);
      }
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  const optionId = (i: number) => `${listId}-${i}`;
  const option = (l: SpeechLanguage, i: number) => (
    // The keyboard works the list from the search field (aria-activedescendant).
    // eslint-disable-next-line jsx-a11y/click-events-have-key-events
    <li
      key={l.value}
      id={optionId(i)}
      role="option"
      aria-selected={i === current}
      className={`dropdown-option${i === current ? " marked" : ""}`}
      onMouseEnter={() => setMarked(i)}
      onClick={() => pick(l.value)}
    >
      {l.label}
    </li>
  );

  return (
    <div className="language-search" ref={ref}>
      <button
        type="button"
        className={`dropdown-button ${buttonClassName}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={name ? `${name}: ${buttonLabel}` : undefined}
        disabled={disabled}
        onClick={() => (open ? close() : setOpen(true))}
      >
        <span className="dropdown-label">{buttonLabel}</span>
        <ChevronDownIcon className={`chevron${open ? " open" : ""}`} size={14} />
      </button>
      {open && (
        <div className="dropdown-list language-list">
          <input
            ref={input}
            className="text-input compact"
            role="combobox"
            aria-expanded="true"
            aria-controls={listId}
            aria-autocomplete="list"
            aria-activedescendant={current >= 0 ? optionId(current) : undefined}
            aria-label={t("settings.general.language.searchPlaceholder")}
            placeholder={t("settings.general.language.searchPlaceholder")}
            value={search}
            onChange={(e) => {
              setSearch(e.currentTarget.value);
              setMarked(-1);
            }}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                e.preventDefault();
                if (shown.length === 0) return;
                const from = current < 0 ? (e.key === "ArrowDown" ? -1 : shown.length) : current;
                setMarked(Math.min(shown.length - 1, Math.max(0, from + (e.key === "ArrowDown" ? 1 : -1))));
              } else if (e.key === "Enter" && current >= 0) {
                e.preventDefault();
                pick(shown[current].value);
              } else if (e.key === "Escape") {
                e.preventDefault();
                close();
              }
            }}
          />
          <ul role="listbox" id={listId} aria-label={name ?? buttonLabel}>
            {fixed.map((l, i) => option(l, i))}
            {found.length === 0 ? (
              <li className="dropdown-empty" role="presentation">{t("settings.general.language.noResults")}</li>
            ) : (
              found.map((l, i) => option(l, fixed.length + i))
            )}
          </ul>
        </div>
      )}
    </div>
  );
}
