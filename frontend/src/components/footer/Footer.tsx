import { useCallback, useEffect, useRef, useState } from "react";
import { commands, listen, type UnlistenFn } from "../../bindings";
import { useTranslation } from "../../i18n/react";
import { modelDescription, modelDisplayName } from "../../lib/modelText";
import { failureText, reportError } from "../../lib/reportError";
import { shell, type Update } from "../../lib/shell";
import { useStore } from "../../stores/createStore";
import { modelActions, modelStore } from "../../stores/modelStore";
import { useSettings } from "../../stores/settingsStore";
import { ChevronUpIcon } from "../ui/icons";
import { useAppVersion } from "../../lib/useAppVersion";

type Status = "ready" | "loading" | "extracting" | "error" | "unloaded" | "none";

function ModelStatus() {
  const { t } = useTranslation();
  const models = useStore(modelStore, (s) => s.models);
  const currentModel = useStore(modelStore, (s) => s.currentModel);
  const extracting = useStore(modelStore, (s) => s.extractingModels);
  const progress = useStore(modelStore, (s) => s.downloadProgress);
  const [status, setStatus] = useState<Status>("unloaded");
  const [errorText, setErrorText] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [switchingTo, setSwitchingTo] = useState<string | null>(null);
  const ref = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!currentModel) {
      setStatus("none");
      return;
    }
    let live = true;
    commands
      .getTranscriptionModelStatus()
      .then((r) => {
        if (live && r.status === "ok") setStatus(r.data === currentModel ? "ready" : "unloaded");
      })
      .catch(() => {
        if (!live) return;
        setStatus("error");
        setErrorText("Failed to check model status");
      });
    return () => {
      live = false;
    };
  }, [currentModel]);

  useEffect(() => {
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const subs: Promise<UnlistenFn>[] = [
      listen("model-state-changed", (e) => {
        const p = e.payload;
        switch (p?.event_type) {
          case "loading_started":
            setStatus("loading");
            setErrorText(null);
            break;
          case "loading_completed":
            setStatus("ready");
            setErrorText(null);
            setSwitchingTo(null);
            break;
          case "loading_failed":
            setStatus("error");
            setErrorText(p.error || "Failed to load model");
            setSwitchingTo(null);
            break;
          case "unloaded":
            setStatus("unloaded");
            setErrorText(null);
            break;
        }
      }),
      listen("model-download-complete", (e) => {
        const id = e.payload;
        const timer = setTimeout(async () => {
          timers.delete(timer);
          try {
            if (await commands.isRecording()) return;
            setSwitchingTo(id);
            setErrorText(null);
            setOpen(false);
            if (!(await modelActions.selectModel(id))) setSwitchingTo(null);
          } catch {
            // An automatic switch that fails leaves the current model as it is.
          }
        }, 500);
        timers.add(timer);
      }),
    ];
    return () => {
      timers.forEach(clearTimeout);
      for (const s of subs) void s.then((un) => un());
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    const h = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", h);
    return () => document.removeEventListener("mousedown", h);
  }, [open]);

  const choose = async (id: string) => {
    setSwitchingTo(id);
    setErrorText(null);
    setOpen(false);
    if (!(await modelActions.selectModel(id))) {
      setSwitchingTo(null);
      setStatus("error");
      setErrorText("Failed to switch model");
    }
  };

  const shownId = switchingTo ?? currentModel;
  const shown = models.find((m) => m.id === shownId);
  const extractingIds = Object.keys(extracting);
  const progressIds = Object.keys(progress);
  const indicator = extractingIds.length > 0 ? "extracting" : progressIds.length > 0 ? "downloading" : status;

  let label: string;
  if (extractingIds.length === 1) {
    const m = models.find((x) => x.id === extractingIds[0]);
    label = m ? t("modelSelector.extracting", { modelName: modelDisplayName(m) }) : t("modelSelector.extractingGeneric").replace("...", "");
  } else if (extractingIds.length > 1) {
    label = t("modelSelector.extractingMultiple", { count: extractingIds.length });
  } else if (progressIds.length === 1) {
    const pct = Math.round(Math.min(100, Math.max(0, progress[progressIds[0]].percentage || 0)));
    label = t("modelSelector.downloading", { percentage: pct });
  } else if (progressIds.length > 1) {
    label = t("modelSelector.downloadingMultiple", { count: progressIds.length });
  } else if (status === "ready") label = shown ? modelDisplayName(shown) : t("modelSelector.modelReady");
  else if (status === "loading") label = shown ? t("modelSelector.loading", { modelName: modelDisplayName(shown) }) : t("modelSelector.loadingGeneric");
  else if (status === "error") label = errorText || t("modelSelector.modelError");
  else if (status === "unloaded") label = shown ? modelDisplayName(shown) : t("modelSelector.modelUnloaded");
  else label = t("modelSelector.noModelDownloadRequired");

  const downloaded = models.filter((m) => m.is_downloaded);
  return (
    <div className="model-status" ref={ref}>
      <button type="button" className="model-status-button" title={`Model status: ${label}`} onClick={() => setOpen((o) => !o)} aria-expanded={open}>
        <span className={`status-dot dot-${indicator}`} data-testid="status-dot" />
        <span className="model-status-label">{label}</span>
        <ChevronUpIcon className={`chevron${open ? " open" : ""}`} size={12} />
      </button>
      {open && (
        <div className="model-switcher" role="listbox">
          {downloaded.length === 0 ? (
            <div className="switcher-empty">{t("modelSelector.noModelsAvailable")}</div>
          ) : (
            downloaded.map((m) => (
              <div
                key={m.id}
                role="option"
                tabIndex={0}
                aria-selected={m.id === shownId}
                className={`switcher-row${m.id === shownId ? " active" : ""}`}
                data-model-id={m.id}
                onClick={() => void choose(m.id)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    void choose(m.id);
                  }
                }}
              >
                <div className="switcher-name">
                  <bdi>{modelDisplayName(m)}</bdi>
                  {m.is_custom && <span className="tag">{t("modelSelector.custom")}</span>}
                  {m.id === shownId && <span className="active-tag">{t("modelSelector.active")}</span>}
                </div>
                <div className="switcher-description">{modelDescription(m)}</div>
              </div>
            ))
          )}
        </div>
      )}
    </div>
  );
}

function DownloadProgressView() {
  const progress = useStore(modelStore, (s) => s.downloadProgress);
  const stats = useStore(modelStore, (s) => s.downloadStats);
  const ids = Object.keys(progress);
  if (ids.length === 0) return null;
  if (ids.length === 1) {
    const p = progress[ids[0]];
    const speed = stats[ids[0]]?.speed ?? 0;
    return (
      <div className="download-progress">
        <progress className="bar-wide" max={100} value={Math.min(100, Math.max(0, p.percentage))} />
        <span>{speed > 0 ? `${speed.toFixed(1)} MB/s` : "Downloading..."}</span>
      </div>
    );
  }
  return (
    <div className="download-progress">
      {ids.map((id) => (
        <progress key={id} className="bar-narrow" max={100} value={progress[id].percentage} title={`${Math.round(progress[id].percentage)}%`} />
      ))}
      <span>{`${ids.length} downloading...`}</span>
    </div>
  );
}

function UpdateChecker() {
  const { t } = useTranslation();
  const loaded = useSettings((s) => s.settings !== null);
  const enabled = useSettings((s) => s.settings?.update_checks_enabled === true);
  const active = loaded && enabled;
  const [checking, setChecking] = useState(false);
  const [update, setUpdate] = useState<Update | null>(null);
  // A check the user asked for that could not run: said in place of "Up to date", until the next check.
  const [checkFailed, setCheckFailed] = useState(false);
  const [opening, setOpening] = useState(false);
  const [showUpToDate, setShowUpToDate] = useState(false);
  const running = useRef(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const check = useCallback(async (manual: boolean) => {
    if (running.current) return;
    running.current = true;
    setChecking(true);
    if (manual) setCheckFailed(false);
    try {
      const found = await shell.checkUpdate();
      if (found) {
        setUpdate(found);
        setShowUpToDate(false);
      } else {
        setUpdate(null);
        if (manual) {
          setShowUpToDate(true);
          if (hideTimer.current) clearTimeout(hideTimer.current);
          hideTimer.current = setTimeout(() => setShowUpToDate(false), 3000);
        }
      }
    } catch (e) {
      console.error("Failed to check for updates:", failureText(e));
      if (manual) {
        setUpdate(null);
        setCheckFailed(true);
      }
    } finally {
      setChecking(false);
      running.current = false;
    }
  }, []);

  useEffect(() => {
    if (!active) {
      if (hideTimer.current) clearTimeout(hideTimer.current);
      hideTimer.current = null;
      setChecking(false);
      setUpdate(null);
      setCheckFailed(false);
      setShowUpToDate(false);
      return;
    }
    void check(false);
    const sub = listen("check-for-updates", () => void check(true));
    return () => void sub.then((un) => un());
  }, [active, check]);

  useEffect(() => () => {
    if (hideTimer.current) clearTimeout(hideTimer.current);
  }, []);

  // The install action: the release opens in the browser, where the user downloads it.
  const openRelease = async () => {
    if (opening) return;
    setOpening(true);
    try {
      const opened = await shell.openUpdate();
      if (!opened) console.log("No update available during install attempt");
      setUpdate(opened);
    } catch (e) {
      reportError("errors.openUpdate", e);
    } finally {
      setOpening(false);
    }
  };

  let text: string;
  if (!active) text = t("footer.updateCheckingDisabled");
  else if (opening) text = t("footer.preparing");
  else if (checking) text = t("footer.checkingUpdates");
  else if (showUpToDate) text = t("footer.upToDate");
  else if (checkFailed) text = t("footer.updateCheckFailed");
  else if (update) text = t("footer.updateAvailable", { version: update.version });
  else text = t("footer.checkForUpdates");

  const clickable = active && !checking && !opening && (update !== null || !showUpToDate);
  return (
    <div className="update-checker">
      {clickable ? (
        <button type="button" className={`link-button${update ? " accent" : ""}`} onClick={() => void (update ? openRelease() : check(true))}>
          {text}
        </button>
      ) : (
        <span className="update-text">{text}</span>
      )}
    </div>
  );
}

function Version() {
  const version = useAppVersion();
  return <span className="version">{version ? `v${version}` : ""}</span>;
}

export function Footer() {
  return (
    <footer className="footer">
      <div className="footer-start">
        <ModelStatus />
        <DownloadProgressView />
      </div>
      <div className="footer-end">
        <UpdateChecker />
        <span aria-hidden="true">•</span>
        <Version />
      </div>
    </footer>
  );
}
