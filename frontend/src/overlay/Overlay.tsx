import { useEffect, useState } from "react";
import { commands, listen, type UnlistenFn } from "../bindings";
import { syncLanguage } from "../i18n";
import { useTranslation } from "../i18n/react";
import { BANDS, meterBars, smoothLevels } from "./meter";
import "./overlay.css";

type OverlayState = "recording" | "transcribing" | "processing";

function MicIcon() {
  return (
    <svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
    </svg>
  );
}

function TranscribeIcon() {
  return (
    <svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path d="M4 7h16M4 12h10M4 17h13" />
    </svg>
  );
}

export function Overlay() {
  const { t, dir } = useTranslation();
  const [visible, setVisible] = useState(false);
  const [state, setState] = useState<OverlayState>("recording");
  const [levels, setLevels] = useState<number[]>(() => new Array(BANDS).fill(0));

  useEffect(() => {
    const subs: Promise<UnlistenFn>[] = [
      listen("show-overlay", async (e) => {
        await syncLanguage();
        const next = e.payload;
        if (next === "recording" || next === "transcribing" || next === "processing") setState(next);
        setVisible(true);
      }),
      listen("hide-overlay", () => setVisible(false)),
      listen("mic-level", (e) => setLevels((old) => smoothLevels(old, e.payload))),
    ];
    return () => {
      for (const s of subs) void s.then((un) => un());
    };
  }, []);

  const recording = state === "recording";
  // A recording, or a language model's answer still awaited, can be cancelled.
  const cancellable = recording || state === "processing";
  return (
    <div className={`overlay-box${visible ? " visible" : ""}`} dir={dir} data-state={state} data-testid="overlay">
      <div className="overlay-icon">{recording ? <MicIcon /> : <TranscribeIcon />}</div>
      <div className="overlay-middle">
        {recording ? (
          <div className="meter" aria-hidden="true">
            {meterBars(levels).map((b, i) => (
              <div key={i} className="bar" style={{ height: `${b.height}px`, opacity: b.opacity }} />
            ))}
          </div>
        ) : (
          <div className="pulse-text">{t(state === "transcribing" ? "overlay.transcribing" : "overlay.processing")}</div>
        )}
      </div>
      <div className="overlay-end">
        {cancellable && (
          <button
            type="button"
            className="cancel-button"
            aria-label={t("overlay.cancel")}
            onClick={() => void commands.cancelOperation().catch((e) => console.error("Failed to cancel:", e))}
          >
            <svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" aria-hidden="true">
              <circle cx="12" cy="12" r="8" strokeOpacity="0.35" />
              <path d="M9.5 9.5l5 5M14.5 9.5l-5 5" strokeWidth="1.5" />
            </svg>
          </button>
        )}
      </div>
    </div>
  );
}
