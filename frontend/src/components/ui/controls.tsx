import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "../../i18n/react";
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
  useOutsidePress(iconRef, clicked, () => setClicked(false));
  return (
    <span
      ref={iconRef}
      className="info-icon"
      role="button"
      tabIndex={0}
      aria-label={t("common.moreInformation")}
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
      ⓘ
      {(hover || clicked) && iconRef.current && (
        <Tooltip anchor={iconRef.current} position={position}>
          {text}
        </Tooltip>
      )}
    </span>
  );
}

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
      <div className="setting-control">{children}</div>
    </div>
  );
}

export function SettingsGroup({ title, description, children }: { title?: string; description?: string; children: ReactNode }) {
  return (
    <section className="settings-group">
      {title && <h3 className="group-title">{title}</h3>}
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

export interface DropdownOption { value: string; label: string; disabled?: boolean }

export function Dropdown({ options, selectedValue, onSelect, placeholder = "Select an option...", disabled = false, onRefresh }: {
  options: DropdownOption[];
  selectedValue: string | null;
  onSelect: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  onRefresh?: () => void;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useOutsidePress(ref, open, () => setOpen(false));
  const selected = options.find((o) => o.value === selectedValue);
  return (
    <div className="dropdown" ref={ref}>
      <button
        type="button"
        className="dropdown-button"
        disabled={disabled}
        aria-expanded={open}
        onClick={() => {
          if (!open && onRefresh) onRefresh();
          setOpen(!open);
        }}
      >
        <span className="dropdown-label">{selected ? selected.label : placeholder}</span>
        <span className={`chevron${open ? " open" : ""}`}>▾</span>
      </button>
      {open && (
        <ul className="dropdown-list" role="listbox">
          {options.length === 0 ? (
            <li className="dropdown-empty">{t("common.noOptionsFound")}</li>
          ) : (
            options.map((o) => (
              <li
                key={o.value}
                role="option"
                aria-selected={o.value === selectedValue}
                aria-disabled={o.disabled}
                className={`dropdown-option${o.value === selectedValue ? " selected" : ""}${o.disabled ? " disabled" : ""}`}
                onClick={() => {
                  if (o.disabled) return;
                  onSelect(o.value);
                  setOpen(false);
                }}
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

export function ResetButton({ onClick, disabled = false, label = "Reset" }: { onClick: () => void; disabled?: boolean; label?: string }) {
  return (
    <button type="button" className="reset-button" aria-label={label} disabled={disabled} onClick={() => !disabled && onClick()}>
      ↺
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

const ALERT_ICONS = { error: "⛔", warning: "⚠", info: "ℹ", success: "✓" };

export function Alert({ variant = "error", contained = false, children }: { variant?: "error" | "warning" | "info" | "success"; contained?: boolean; children: ReactNode }) {
  return (
    <div className={`alert alert-${variant}${contained ? " contained" : ""}`} role="alert">
      <span className="alert-icon">{ALERT_ICONS[variant]}</span>
      <div>{children}</div>
    </div>
  );
}
