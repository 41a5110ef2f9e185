import { useCallback, useEffect, useRef, useState } from "react";
import { translate } from "../../../i18n";
import { useTranslation } from "../../../i18n/react";
import { commands, listen, type KeyCaptureEvent, type ShortcutBinding, type ShortcutType, type UnlistenFn } from "../../../bindings";
import { bindingFromKeys, formatKeyCombination, keyName } from "../../../lib/keys";
import { failureText } from "../../../lib/reportError";
import { toast } from "../../../lib/toast";
import { usePlatform } from "../../../lib/usePlatform";
import { settingsActions, useSettings } from "../../../stores/settingsStore";
import { Dropdown, ResetButton, SettingRow, type DropdownOption } from "../../ui/controls";

// Presses outside `ref` while `active`.
function useOutsideClick(ref: React.RefObject<HTMLElement | null>, active: boolean, onOutside: () => void) {
  const handler = useRef(onOutside);
  handler.current = onOutside;
  useEffect(() => {
    if (!active) return;
    const listener = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) handler.current();
    };
    document.addEventListener("mousedown", listener);
    return () => document.removeEventListener("mousedown", listener);
  }, [ref, active]);
}

// The focusable box of a capture editor: the keys held while `capturing`, else the stored ones.
// A click, or Enter or Space while it has the focus, starts a capture.
function CaptureBox({ boxRef, bindingId, capturing, keys, label, onStart }: {
  boxRef: React.RefObject<HTMLDivElement | null>;
  bindingId: string;
  capturing: boolean;
  keys: string;
  label?: string;
  onStart: () => void;
}) {
  const { t } = useTranslation();
  const platform = usePlatform() ?? "linux";
  const text = keys ? formatKeyCombination(keys, platform) : t("settings.general.shortcut.pressKeys");
  return (
    <div
      ref={boxRef}
      className={`key-capture${capturing ? " capturing" : ""}`}
      data-binding={bindingId}
      role="button"
      tabIndex={0}
      aria-label={label ? `${label}: ${text}` : undefined}
      onClick={onStart}
      onKeyDown={(e) => {
        if (capturing || (e.key !== "Enter" && e.key !== " ")) return;
        e.preventDefault();
        onStart();
      }}
    >
      {text}
    </div>
  );
}

// Saves a captured combination; when it is refused, the binding from before the capture is put back.
async function saveOrPutBack(bindingId: string, combination: string, previous: string) {
  try {
    await settingsActions.updateBinding(bindingId, combination);
  } catch (e) {
    console.error("Failed to change binding:", e);
    toast.error(translate("settings.general.shortcut.errors.set", { error: failureText(e) }));
    if (previous) {
      try {
        await settingsActions.updateBinding(bindingId, previous);
      } catch (e2) {
        console.error("Failed to reset binding:", e2);
        toast.error(translate("settings.general.shortcut.errors.reset"));
      }
    }
  }
}

function useBinding(bindingId: string): ShortcutBinding | undefined {
  return useSettings((s) => s.settings?.bindings?.[bindingId]);
}

// The event-tap editor: the keys are seen by the core's key listener and arrive as events.
export function GruvoKeysEditor({ bindingId, logFailures = false, label }: { bindingId: string; logFailures?: boolean; label?: string }) {
  const { t } = useTranslation();
  const binding = useBinding(bindingId);
  const current = binding?.current_binding ?? "";
  const [capturing, setCapturing] = useState(false);
  const [pending, setPending] = useState("");
  const previous = useRef("");
  const pendingRef = useRef("");
  const ref = useRef<HTMLDivElement>(null);
  const subscription = useRef<Promise<UnlistenFn> | null>(null);

  const leave = useCallback(() => {
    if (subscription.current) {
      void subscription.current.then((un) => un());
      subscription.current = null;
      commands.stopGruvoKeysRecording()
        .then((r) => r.status === "error" && console.error("Failed to stop recording:", r.error))
        .catch((e) => console.error("Failed to stop recording:", e));
    }
    pendingRef.current = "";
    setPending("");
    setCapturing(false);
  }, []);

  // Removing the editor ends a capture too.
  useEffect(() => leave, [leave]);

  const onEvent = (payload: KeyCaptureEvent) => {
    if (payload.is_key_down) {
      if (payload.hotkey_string) {
        pendingRef.current = payload.hotkey_string;
        setPending(payload.hotkey_string);
      }
      return;
    }
    const combination = pendingRef.current;
    if (!combination) return;
    leave();
    void saveOrPutBack(bindingId, combination, previous.current);
  };

  const cancel = async () => {
    leave();
    if (previous.current) {
      try {
        await settingsActions.updateBinding(bindingId, previous.current);
      } catch {
        toast.error(t("settings.general.shortcut.errors.restore"));
      }
    }
  };

  useOutsideClick(ref, capturing, () => void cancel());

  useEffect(() => {
    if (!capturing) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") void cancel();
    };
    // The core ends the capture when the window loses the focus.
    const onBlur = () => void cancel();
    window.addEventListener("keydown", onKey);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("blur", onBlur);
    };
  });

  const start = async () => {
    if (capturing) return;
    previous.current = current;
    try {
      const r = await commands.startGruvoKeysRecording(bindingId);
      if (r.status === "error") throw new Error(r.error);
    } catch (e) {
      if (logFailures) console.error("Failed to start recording:", e);
      toast.error(t("settings.general.shortcut.errors.set", { error: failureText(e) }));
      return;
    }
    pendingRef.current = "";
    setPending("");
    subscription.current = listen("gruvo-keys-event", (e) => onEvent(e.payload));
    setCapturing(true);
  };

  return (
    <CaptureBox boxRef={ref} bindingId={bindingId} capturing={capturing} keys={capturing ? pending : current} label={label}
      onStart={() => void start()} />
  );
}

// The window-keys editor: the keys are those the settings window itself sees.
export function WindowKeysEditor({ bindingId, label }: { bindingId: string; label?: string }) {
  const { t } = useTranslation();
  const platform = usePlatform() ?? "linux";
  const binding = useBinding(bindingId);
  const current = binding?.current_binding ?? "";
  const [editing, setEditing] = useState(false);
  const [recorded, setRecorded] = useState<string[]>([]);
  const pressed = useRef<string[]>([]);
  const recordedRef = useRef<string[]>([]);
  const previous = useRef("");
  const ref = useRef<HTMLDivElement>(null);

  const restore = async () => {
    setEditing(false);
    if (previous.current) {
      try {
        await settingsActions.updateBinding(bindingId, previous.current);
      } catch (e) {
        console.error("Failed to restore original binding:", e);
        toast.error(t("settings.general.shortcut.errors.restore"));
      }
    } else {
      commands.resumeBinding(bindingId).catch((e) => console.error("Failed to resume binding:", e));
    }
  };

  useOutsideClick(ref, editing, () => void restore());

  useEffect(() => {
    if (!editing) return;
    const down = (e: KeyboardEvent) => {
      if (e.repeat) return;
      if (e.key === "Escape") {
        void restore();
        return;
      }
      e.preventDefault();
      const name = keyName(e, platform);
      pressed.current = [...pressed.current, name];
      if (!recordedRef.current.includes(name)) {
        recordedRef.current = [...recordedRef.current, name];
        setRecorded(recordedRef.current);
      }
    };
    const up = (e: KeyboardEvent) => {
      e.preventDefault();
      const name = keyName(e, platform);
      pressed.current = pressed.current.filter((k) => k !== name);
      if (pressed.current.length > 0 || recordedRef.current.length === 0) return;
      setEditing(false);
      if (!binding) return;
      void saveOrPutBack(bindingId, bindingFromKeys(recordedRef.current), previous.current);
    };
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
    };
  });

  const start = () => {
    if (editing) return;
    commands.suspendBinding(bindingId)
      .then((r) => r.status === "error" && console.error("Failed to suspend binding:", r.error))
      .catch((e) => console.error("Failed to suspend binding:", e));
    previous.current = current;
    pressed.current = [];
    recordedRef.current = [];
    setRecorded([]);
    setEditing(true);
  };

  return (
    <CaptureBox boxRef={ref} bindingId={bindingId} capturing={editing} keys={editing ? recorded.join("+") : current} label={label}
      onStart={start} />
  );
}

// The capture editor the keyboard implementation in force calls for: the core's answer, since
// the shell implementation stands in for a run whose event tap could not start; the stored
// choice until the core has answered.
export function KeyCaptureEditor({ bindingId, logFailures = false, label }: { bindingId: string; logFailures?: boolean; label?: string }) {
  const implementation = useSettings((s) => s.activeKeyboardImplementation ?? s.settings?.keyboard_implementation);
  return implementation === "gruvo_keys" ? <GruvoKeysEditor bindingId={bindingId} logFailures={logFailures} label={label} /> : <WindowKeysEditor bindingId={bindingId} label={label} />;
}

// The types named after one key.
type KeyType = Exclude<ShortcutType, "none" | "custom" | "fn">;

// The shortcut types by what the keys are called on each desktop. The values stay the stored
// ones; Fn never reaches a program on the Linux desktop, so it is offered only where it exists
// (or while it is the stored choice, so the list can show it).
const MAC_TYPE_LABELS: Record<KeyType, string> = {
  right_option: "Right Option (⌥)",
  left_option: "Left Option (⌥)",
  left_control: "Left Control (⌃)",
  right_control: "Right Control (⌃)",
  right_command: "Right Command (⌘)",
  right_shift: "Right Shift (⇧)",
};
const LINUX_TYPE_LABELS: Record<KeyType, string> = {
  right_option: "Right Alt",
  left_option: "Left Alt",
  left_control: "Left Ctrl",
  right_control: "Right Ctrl",
  right_command: "Right Super",
  right_shift: "Right Shift",
};
const TYPE_ORDER: ShortcutType[] = ["none", "right_option", "left_option", "left_control", "right_control", "fn", "right_command", "right_shift", "custom"];

export function shortcutTypes(platform: string | null, current?: string): DropdownOption<ShortcutType>[] {
  const mac = platform === "macos";
  const labels = mac ? MAC_TYPE_LABELS : LINUX_TYPE_LABELS;
  return TYPE_ORDER.filter((v) => v !== "fn" || mac || current === "fn").map((value) => ({
    value,
    label: value === "none" ? "None" : value === "custom" ? "Custom" : value === "fn" ? "Fn" : labels[value],
  }));
}

// One binding of the General page: the type, and the capture editor for a custom one.
export function HotkeyRow({ bindingId, title, extra }: { bindingId: string; title: string; extra?: React.ReactNode }) {
  const { t } = useTranslation();
  const platform = usePlatform();
  const binding = useBinding(bindingId);
  const type = binding?.shortcut_type ?? "custom";

  const choose = async (value: ShortcutType) => {
    try {
      const r = await commands.changeShortcutType(bindingId, value);
      if (r.status === "ok" && !r.data.success) {
        toast.error(r.data.error ?? t("settings.general.shortcut.errors.set", { error: "Unknown error" }));
      } else if (r.status === "error") {
        toast.error(t("settings.general.shortcut.errors.set", { error: r.error }));
      }
      await settingsActions.refreshSettings();
    } catch (e) {
      console.error("Failed to change shortcut type:", e);
      toast.error(t("settings.general.shortcut.errors.set", { error: failureText(e) }));
    }
  };

  return (
    <SettingRow title={title} grouped>
      <div className="hotkey-row" data-binding-row={bindingId}>
        <Dropdown options={shortcutTypes(platform, type)} selectedValue={type} onSelect={(v) => void choose(v)} label={title} />
        {type === "custom" && <KeyCaptureEditor bindingId={bindingId} label={title} />}
        {extra}
      </div>
    </SettingRow>
  );
}

// The per-binding editor of the Post-processing and Debug pages.
export function ShortcutEditor({ bindingId, disabled = false }: { bindingId: string; disabled?: boolean }) {
  const { t } = useTranslation();
  const loading = useSettings((s) => s.isLoading);
  const bindings = useSettings((s) => s.settings?.bindings);
  const updating = useSettings((s) => s.isUpdating[`binding_${bindingId}`] ?? false);

  if (loading) {
    return (
      <SettingRow title={t("settings.general.shortcut.title")} description={t("settings.general.shortcut.description")} grouped>
        <span>{t("settings.general.shortcut.loading")}</span>
      </SettingRow>
    );
  }
  if (!bindings || Object.keys(bindings).length === 0) {
    return (
      <SettingRow title={t("settings.general.shortcut.title")} description={t("settings.general.shortcut.description")} grouped>
        <span>{t("settings.general.shortcut.none")}</span>
      </SettingRow>
    );
  }
  const binding = bindings[bindingId];
  if (!binding) {
    return (
      <SettingRow title={t("settings.general.shortcut.title")} description={t("settings.general.shortcut.notFound")} grouped>
        <span>{t("settings.general.shortcut.none")}</span>
      </SettingRow>
    );
  }
  const nameKey = `settings.general.shortcut.bindings.${bindingId}.name`;
  const descriptionKey = `settings.general.shortcut.bindings.${bindingId}.description`;
  return (
    <SettingRow
      title={t(nameKey, undefined, binding.name ?? bindingId)}
      description={t(descriptionKey, undefined, binding.description ?? "")}
      disabled={disabled}
      grouped
    >
      <div className="row-with-reset">
        <KeyCaptureEditor bindingId={bindingId} logFailures />
        <ResetButton onClick={() => void settingsActions.resetBinding(bindingId)} disabled={updating} />
      </div>
    </SettingRow>
  );
}
