import { useEffect, useRef, useState } from "react";
import { commands, type ModelInfo } from "../../bindings";
import { useTranslation } from "../../i18n/react";
import { shell } from "../../lib/shell";
import { toast } from "../../lib/toast";
import { useStore } from "../../stores/createStore";
import { modelActions, modelStore } from "../../stores/modelStore";
import { settingsActions } from "../../stores/settingsStore";
import { ModelCard } from "../settings/models/ModelCard";
import { Button, Spinner } from "../ui/controls";
import { CheckIcon, KeyboardIcon, MicIcon } from "../ui/icons";
import { Logo } from "../Logo";

export async function sendSetupCommands(warning: string) {
  try {
    await Promise.all([commands.initializeInputSimulation(), commands.initializeShortcuts()]);
  } catch (e) {
    console.warn(warning, e);
  }
}

type PermStatus = "checking" | "needed" | "waiting" | "granted";

export function PermissionsPage({ onComplete }: { onComplete: () => void }) {
  const { t } = useTranslation();
  const [platform, setPlatform] = useState<string | null>(null);
  const [access, setAccess] = useState<PermStatus>("checking");
  const [mic, setMic] = useState<PermStatus>("checking");
  const poller = useRef<ReturnType<typeof setInterval> | null>(null);
  const completion = useRef<ReturnType<typeof setTimeout> | null>(null);
  const accessRef = useRef<PermStatus>("checking");
  const done = useRef(onComplete);
  done.current = onComplete;

  const setAccessStatus = (s: PermStatus) => {
    accessRef.current = s;
    setAccess(s);
  };
  const finishIn = (ms: number) => {
    void settingsActions.refreshAudioDevices();
    void settingsActions.refreshOutputDevices();
    completion.current = setTimeout(() => done.current(), ms);
  };

  useEffect(() => {
    let live = true;
    (async () => {
      const p = await shell.platform().catch(() => "unknown");
      if (!live) return;
      setPlatform(p);
      if (p !== "macos") {
        done.current();
        return;
      }
      try {
        const [a, m] = await Promise.all([shell.checkAccessibilityPermission(), shell.checkMicrophonePermission()]);
        if (!live) return;
        if (a) void sendSetupCommands("Failed to initialize after permission grant:");
        setAccessStatus(a ? "granted" : "needed");
        setMic(m ? "granted" : "needed");
        if (a && m) finishIn(300);
      } catch (e) {
        console.error("Failed to check permissions:", e);
        toast.error(t("onboarding.permissions.errors.checkFailed"));
        setAccessStatus("needed");
        setMic("needed");
      }
    })();
    return () => {
      live = false;
      if (poller.current) clearInterval(poller.current);
      if (completion.current) clearTimeout(completion.current);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const startPolling = () => {
    if (poller.current) return;
    let failures = 0;
    poller.current = setInterval(async () => {
      try {
        const [a, m] = await Promise.all([shell.checkAccessibilityPermission(), shell.checkMicrophonePermission()]);
        failures = 0;
        if (a && accessRef.current !== "granted") {
          setAccessStatus("granted");
          void sendSetupCommands("Failed to initialize after permission grant:");
        }
        if (m) setMic("granted");
        if (a && m && poller.current) {
          clearInterval(poller.current);
          poller.current = null;
          finishIn(500);
        }
      } catch (e) {
        console.error("Error checking permissions:", e);
        failures += 1;
        if (failures >= 3 && poller.current) {
          clearInterval(poller.current);
          poller.current = null;
          toast.error(t("onboarding.permissions.errors.checkFailed"));
        }
      }
    }, 1000);
  };

  const request = async (which: "microphone" | "accessibility") => {
    try {
      if (which === "microphone") {
        await shell.requestMicrophonePermission();
        setMic("waiting");
      } else {
        await shell.requestAccessibilityPermission();
        setAccessStatus("waiting");
      }
      startPolling();
    } catch (e) {
      console.error(`Failed to request ${which} permission:`, e);
      toast.error(t("onboarding.permissions.errors.requestFailed"));
    }
  };

  if (platform === null || (access === "checking" && mic === "checking")) {
    return <div className="centered"><Spinner /></div>;
  }
  if (access === "granted" && mic === "granted") {
    return (
      <div className="centered all-granted">
        <span className="big-check"><CheckIcon size={64} /></span>
        <p>{t("onboarding.permissions.allGranted")}</p>
      </div>
    );
  }
  const card = (kind: "microphone" | "accessibility", status: PermStatus) => (
    <div className="permission-card" data-testid={`permission-${kind}`}>
      <span className="permission-icon">{kind === "microphone" ? <MicIcon size={28} /> : <KeyboardIcon size={28} />}</span>
      <div className="permission-text">
        <h3>{t(`onboarding.permissions.${kind}.title`)}</h3>
        <p>{t(`onboarding.permissions.${kind}.description`)}</p>
      </div>
      {status === "granted" ? (
        <span className="granted"><CheckIcon /> {t("onboarding.permissions.granted")}</span>
      ) : status === "waiting" ? (
        <span className="waiting"><Spinner small /> {t("onboarding.permissions.waiting")}</span>
      ) : (
        <Button onClick={() => void request(kind)}>{t("onboarding.permissions.grant")}</Button>
      )}
    </div>
  );
  return (
    <div className="onboarding">
      <Logo width={200} />
      <h1 className="onboarding-title">{t("onboarding.permissions.title")}</h1>
      <p>{t("onboarding.permissions.description")}</p>
      {card("microphone", mic)}
      {card("accessibility", access)}
    </div>
  );
}

export function FirstModelPage({ onComplete }: { onComplete: () => void }) {
  const { t } = useTranslation();
  const models = useStore(modelStore, (s) => s.models);
  const downloading = useStore(modelStore, (s) => s.downloadingModels);
  const extracting = useStore(modelStore, (s) => s.extractingModels);
  const progress = useStore(modelStore, (s) => s.downloadProgress);
  const stats = useStore(modelStore, (s) => s.downloadStats);
  const failures = useStore(modelStore, (s) => s.failures);
  const [pending, setPending] = useState<string | null>(null);
  const selecting = useRef(false);

  useEffect(() => {
    if (!pending || selecting.current) return;
    const entry = models.find((m) => m.id === pending);
    if (!entry?.is_downloaded || downloading[pending] || extracting[pending]) return;
    selecting.current = true;
    void modelActions.selectModel(pending).then((ok) => {
      selecting.current = false;
      // The store reports a failed switch.
      if (ok) onComplete();
      else setPending(null);
    });
  }, [pending, models, downloading, extracting, onComplete]);

  // The store reports a failed download, with its reason on the card.
  const choose = async (id: string) => {
    setPending(id);
    if (!(await modelActions.downloadModel(id))) setPending(null);
  };

  const available = models.filter((m) => !m.is_downloaded || m.id === pending);
  const featured = available.filter((m) => m.is_recommended);
  const others = available.filter((m) => !m.is_recommended).sort((a, b) => a.size_mb - b.size_mb);
  const card = (m: ModelInfo, isFeatured: boolean) => (
    <ModelCard
      key={m.id}
      model={m}
      variant={isFeatured ? "featured" : "default"}
      showRecommended={isFeatured}
      status={extracting[m.id] ? "extracting" : downloading[m.id] ? "downloading" : "downloadable"}
      disabled={pending !== null}
      percentage={progress[m.id]?.percentage}
      speed={stats[m.id]?.speed}
      failure={failures[m.id]}
      onDownload={(id) => void choose(id)}
    />
  );
  return (
    <div className="onboarding" data-testid="first-model-page">
      <Logo width={200} />
      <h1 className="onboarding-subtitle">{t("onboarding.subtitle")}</h1>
      <div className="model-list">
        {featured.map((m) => card(m, true))}
        {others.map((m) => card(m, false))}
      </div>
    </div>
  );
}
