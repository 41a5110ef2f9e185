import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "../../i18n/react";
import { CheckIcon, ChevronDownIcon, ErrorIcon, InfoIcon, ResetIcon, WarningIcon } from "./icons";
import { ASSUMED_HEIGHT, placeTooltip, type Placement } from "./tooltipPlacement";

function useOutsidePress(ref: React.RefObject<HTMLElement | null>, active: boolean, onOutside: () => void) {
  useEffect(() => {
    if (!active) return;
    const handler = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) onOutside();
    };
    document.addEventListener("mousedown", handler);
    return () => document.removeEventListener("mousedown", handler);
  }, [ref, active, onOutside]);
}

let nextListId = 1;
function useListId(prefix: string): string {
  const id = useRef("");
  if (!id.current) id.current = `${prefix}-${nextListId++}`;
  return id.current;
}

export function Tooltip({ anchor, position = "top", children }: { anchor: HTMLElement; position?: "top" | "bottom"; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const place = useCallback(() => {
    const r = anchor.getBoundingClientRect();
    const height = ref.current?.offsetHeight || ASSUMED_HEIGHT;
    setPlacement(placeTooltip(r, position, height, window.innerWidth, window.innerHeight));
  }, [anchor, position]);
  useLayoutEffect(() => {
    place();
    window.addEventListener("scroll", place, true);
    window.addEventListener("resize", place);
    return () => {
      window.removeEventListener("scroll", place, true);
      window.removeEventListener("resize", place);
    };
  }, [place]);
  return createPortal(
    <div
      ref={ref}
      role="tooltip"
      className={`tooltip tooltip-${placement?.side ?? position}`}
      style={{ top: placement?.top ?? 0, left: placement?.left ?? 0, visibility: placement ? "visible" : "hidden" }}
    >
      {children}
      <span className="tooltip-arrow" style={{ left: placement?.arrow ?? 0 }} />
    </div>,
    document.body,
  );
}

function InfoTip({ text, position }: { text: string; position?: "top" | "bottom" }) {
  const { t } = useTranslation();
  const iconRef = useRef<HTMLSpanElement>(null);
  const [hover, setHover] = useState(false);
  const [clicked, setClicked] = useState(false);
  const describedBy = useListId("info");
  useOutsidePress(iconRef, clicked, () => setClicked(false));
  return (
    <span
      ref={iconRef}
      className="info-icon"
      role="button"
      tabIndex={0}
      aria-label={t("common.moreInformation")}
      aria-describedby={describedBy}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={() => setClicked((c) => !c)}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          setClicked((c) => !c);
        }
      }}
    >
      <InfoIcon size={15} />
      <span id={describedBy} className="visually-hidden">{text}</span>
      {(hover || clicked) && iconRef.current && (
        <Tooltip anchor={iconRef.current} position={position}>
          {text}
        </Tooltip>
      )}
    </span>
  );
}

// The title of the row a control stands in: the control's accessible name unless it has its own.
const RowTitle = createContext<string | undefined>(undefined);
export const useRowTitle = () => useContext(RowTitle);

export interface SettingRowProps {
  title: string;
  description?: string;
  children?: ReactNode;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  layout?: "horizontal" | "stacked";
  disabled?: boolean;
  tooltipPosition?: "top" | "bottom";
}

export function SettingRow({ title, description, children, descriptionMode = "tooltip", grouped = false, layout = "horizontal", disabled = false, tooltipPosition = "top" }: SettingRowProps) {
  return (
    <div className={`setting-row ${layout}${grouped ? " grouped" : ""}`}>
      <div className={`setting-label${disabled ? " dimmed" : ""}`}>
        <div className="setting-title">
          <span>{title}</span>
          {description && descriptionMode === "tooltip" && <InfoTip text={description} position={tooltipPosition} />}
        </div>
        {description && descriptionMode === "inline" && <p className="setting-description">{description}</p>}
      </div>
      <div className="setting-control">
        <RowTitle.Provider value={title}>{children}</RowTitle.Provider>
      </div>
    </div>
  );
}

export function SettingsGroup({ title, description, children }: { title?: string; description?: string; children: ReactNode }) {
  return (
    <section className="settings-group">
      {title && <h2 className="group-title">{title}</h2>}
      {description && <p className="group-description">{description}</p>}
      <div className="group-box">{children}</div>
    </section>
  );
}

export function Spinner({ small = false }: { small?: boolean }) {
  const { t } = useTranslation();
  return <span className={`spinner${small ? " small" : ""}`} role="status" aria-label={t("common.loadingIndicator")} />;
}

export interface ToggleProps extends Omit<SettingRowProps, "title" | "children"> {
  checked: boolean;
  onChange: (checked: boolean) => void;
  updating?: boolean;
  label: string;
}

export function ToggleSwitch({ checked, onChange, disabled = false, updating = false, label, ...row }: ToggleProps) {
  return (
    <SettingRow title={label} disabled={disabled} {...row}>
      <label className={`toggle${disabled ? " disabled" : ""}`}>
        <input
          type="checkbox"
          role="switch"
          aria-label={label}
          checked={checked}
          disabled={disabled || updating}
          onChange={(e) => {
            if (!updating) onChange(e.target.checked);
          }}
        />
        <span className="toggle-track" />
        {updating && <Spinner small />}
      </label>
    </SettingRow>
  );
}

export interface SliderProps extends Omit<SettingRowProps, "title" | "children"> {
  value: number;
  onChange: (v: number) => void;
  min: number;
  max: number;
  step?: number;
  label: string;
  showValue?: boolean;
  formatValue?: (v: number) => string;
}

export function Slider({ value, onChange, min, max, step = 0.01, disabled = false, label, showValue = true, formatValue = (v) => v.toFixed(2), ...row }: SliderProps) {
  const share = max > min ? ((value - min) / (max - min)) * 100 : 0;
  return (
    <SettingRow title={label} disabled={disabled} {...row}>
      <div className="slider">
        <input
          type="range"
          aria-label={label}
          min={min}
          max={max}
          step={step}
          value={value}
          disabled={disabled}
          style={{ background: `linear-gradient(var(--slider-fill-to, to right), var(--color-background-ui) ${share}%, var(--color-mid-gray-soft) ${share}%)` }}
          onChange={(e) => onChange(Number(e.target.value))}
        />
        {showValue && <span className="slider-value">{formatValue(value)}</span>}
      </div>
    </SettingRow>
  );
}

export interface DropdownOption<V extends string = string> { value: V; label: string; disabled?: boolean }

// A drop-down in the listbox manner: the button opens the list, the arrows, Home and End move
// the marked option (a typed letter jumps to the next option starting with it), Enter or Space
// chooses it, Escape or Tab closes; focus stays on the button throughout.
export function Dropdown<V extends string>({ options, selectedValue, onSelect, placeholder, disabled = false, onRefresh, label }: {
  options: DropdownOption<V>[];
  selectedValue: string | null;
  onSelect: (value: V) => void;
  placeholder?: string;
  disabled?: boolean;
  onRefresh?: () => void;
  // The accessible name of the control; its row's title.
  label?: string;
}) {
  const { t } = useTranslation();
  const rowTitle = useRowTitle();
  const name = label ?? rowTitle;
  const [open, setOpen] = useState(false);
  const [marked, setMarked] = useState(-1);
  const ref = useRef<HTMLDivElement>(null);
  const listId = useListId("listbox");
  useOutsidePress(ref, open, () => setOpen(false));
  const selected = options.find((o) => o.value === selectedValue);
  const enabled = options.map((o, i) => (o.disabled ? -1 : i)).filter((i) => i >= 0);

  const show = () => {
    if (onRefresh) onRefresh();
    const at = options.findIndex((o) => o.value === selectedValue && !o.disabled);
    setMarked(at >= 0 ? at : enabled[0] ?? -1);
    setOpen(true);
  };
  const choose = (i: number) => {
    const o = options[i];
    if (!o || o.disabled) return;
    onSelect(o.value);
    setOpen(false);
  };
  const step = (by: number) => {
    if (enabled.length === 0) return;
    const at = enabled.indexOf(marked);
    const next = at < 0 ? (by > 0 ? 0 : enabled.length - 1) : Math.min(enabled.length - 1, Math.max(0, at + by));
    setMarked(enabled[next]);
  };
  const onKeyDown = (e: React.KeyboardEvent) => {
    if (!open) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        show();
      }
      return;
    }
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        step(1);
        break;
      case "ArrowUp":
        e.preventDefault();
        step(-1);
        break;
      case "Home":
        e.preventDefault();
        setMarked(enabled[0] ?? -1);
        break;
      case "End":
        e.preventDefault();
        setMarked(enabled[enabled.length - 1] ?? -1);
        break;
      case "Enter":
      case " ":
        e.preventDefault();
        choose(marked);
        break;
      case "Escape":
        e.preventDefault();
        setOpen(false);
        break;
      case "Tab":
        setOpen(false);
        break;
      default:
        if (e.key.length === 1 && /\S/.test(e.key)) {
          const letter = e.key.toLowerCase();
          const after = enabled.filter((i) => i > marked).concat(enabled.filter((i) => i <= marked));
          const hit = after.find((i) => options[i].label.toLowerCase().startsWith(letter));
          if (hit !== undefined) setMarked(hit);
        }
    }
  };
  const optionId = (i: number) => `${listId}-${i}`;
  return (
    <div className="dropdown" ref={ref}>
      <button
        type="button"
        className="dropdown-button"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-activedescendant={open && marked >= 0 ? optionId(marked) : undefined}
        aria-label={name ? `${name}: ${selected ? selected.label : placeholder ?? t("common.selectOption")}` : undefined}
        onClick={() => (open ? setOpen(false) : show())}
        onKeyDown={onKeyDown}
      >
        <span className="dropdown-label">{selected ? selected.label : placeholder ?? t("common.selectOption")}</span>
        <ChevronDownIcon className={`chevron${open ? " open" : ""}`} size={14} />
      </button>
      {open && (
        <ul className="dropdown-list" role="listbox" id={listId} aria-label={name}>
          {options.length === 0 ? (
            <li className="dropdown-empty" role="presentation">{t("common.noOptionsFound")}</li>
          ) : (
            options.map((o, i) => (
              // The keyboard works the list from its button (aria-activedescendant).
              // eslint-disable-next-line jsx-a11y/click-events-have-key-events
              <li
                key={o.value}
                id={optionId(i)}
                role="option"
                aria-selected={o.value === selectedValue}
                aria-disabled={o.disabled}
                className={`dropdown-option${o.value === selectedValue ? " selected" : ""}${o.disabled ? " disabled" : ""}${i === marked ? " marked" : ""}`}
                onMouseEnter={() => !o.disabled && setMarked(i)}
                onClick={() => choose(i)}
              >
                {o.label}
              </li>
            ))
          )}
        </ul>
      )}
    </div>
  );
}

export function ResetButton({ onClick, disabled = false, label }: { onClick: () => void; disabled?: boolean; label?: string }) {
  const { t } = useTranslation();
  const name = label ?? t("common.reset");
  return (
    <button type="button" className="reset-button icon-button" aria-label={name} title={name} disabled={disabled} onClick={() => !disabled && onClick()}>
      <ResetIcon />
    </button>
  );
}

type ButtonVariant = "primary" | "primary-soft" | "secondary" | "danger" | "danger-ghost" | "ghost";

export function Button({ variant = "primary", size = "md", className = "", ...props }: React.ButtonHTMLAttributes<HTMLButtonElement> & { variant?: ButtonVariant; size?: "sm" | "md" | "lg" }) {
  return <button type="button" className={`btn btn-${variant} btn-${size} ${className}`} {...props} />;
}

export function Input({ variant = "default", className = "", ...props }: React.InputHTMLAttributes<HTMLInputElement> & { variant?: "default" | "compact" }) {
  return <input className={`text-input ${variant} ${className}`} {...props} />;
}

export function Textarea({ variant = "default", className = "", ...props }: React.TextareaHTMLAttributes<HTMLTextAreaElement> & { variant?: "default" | "compact" }) {
  return <textarea className={`text-area ${variant} ${className}`} {...props} />;
}

export function Badge({ variant = "primary", children }: { variant?: "primary" | "success" | "secondary"; children: ReactNode }) {
  return <span className={`badge badge-${variant}`}>{children}</span>;
}

const ALERT_ICONS = { error: ErrorIcon, warning: WarningIcon, info: InfoIcon, success: CheckIcon };

export function Alert({ variant = "error", contained = false, children }: { variant?: "error" | "warning" | "info" | "success"; contained?: boolean; children: ReactNode }) {
  return (
    <div className={`alert alert-${variant}${contained ? " contained" : ""}`} role="alert">
      <span className="alert-icon">{ALERT_ICONS[variant]({ size: 18 })}</span>
      <div>{children}</div>
    </div>
  );
}
