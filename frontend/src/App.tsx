import { Component, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { commands, listen } from "./bindings";
import { AccessibilityCard } from "./components/AccessibilityCard";
import { Footer } from "./components/footer/Footer";
import { Logo } from "./components/Logo";
import { FirstModelPage, PermissionsPage, sendSetupCommands } from "./components/onboarding/Onboarding";
import { Toaster } from "./components/Toaster";
import { CubeIcon, GearIcon, HistoryIcon, InfoIcon, MusicIcon, PenIcon, SlidersIcon, WrenchIcon } from "./components/ui/icons";
import { useTranslation } from "./i18n/react";
import { shell } from "./lib/shell";
import { toast } from "./lib/toast";
import { settingsActions, settingsStore, useSettings } from "./stores/settingsStore";

export type Step = "accessibility" | "model" | "done";

export interface Section {
  id: string;
  labelKey: string;
  icon: () => ReactNode;
  visible: (s: { post_process_enabled?: boolean; debug_mode?: boolean } | null) => boolean;
}

export const SECTIONS: Section[] = [
  { id: "general", labelKey: "sidebar.general", icon: () => <GearIcon />, visible: () => true },
  { id: "models", labelKey: "sidebar.models", icon: () => <CubeIcon />, visible: () => true },
  { id: "audioTranscribe", labelKey: "sidebar.audioTranscribe", icon: () => <MusicIcon />, visible: () => true },
  { id: "advanced", labelKey: "sidebar.advanced", icon: () => <SlidersIcon />, visible: () => true },
  { id: "postprocessing", labelKey: "sidebar.postProcessing", icon: () => <PenIcon />, visible: (s) => s?.post_process_enabled === true },
  { id: "history", labelKey: "sidebar.history", icon: () => <HistoryIcon />, visible: () => true },
  { id: "debug", labelKey: "sidebar.debug", icon: () => <WrenchIcon />, visible: (s) => s?.debug_mode === true },
  { id: "about", labelKey: "sidebar.about", icon: () => <InfoIcon />, visible: () => true },
];

// The section pages plug in here; until a page exists its section shows a titled stub.
export const sectionPages: Record<string, () => ReactNode> = {};

function StubPage({ title }: { title: string }) {
  return (
    <div className="page-stub">
      <h2>{title}</h2>
    </div>
  );
}

// Runs a page inside the boundary, so a page that throws while rendering is caught there.
function SectionPage({ render }: { render: () => ReactNode }) {
  return <>{render()}</>;
}

export class PageErrorBoundary extends Component<{ resetKey: string; children: ReactNode }, { error: Error | null; key: string }> {
  state = { error: null as Error | null, key: this.props.resetKey };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  static getDerivedStateFromProps(props: { resetKey: string }, state: { key: string }) {
    return props.resetKey !== state.key ? { error: null, key: props.resetKey } : null;
  }
  componentDidCatch(error: Error) {
    console.error("Page failed to render:", error);
  }
  render() {
    if (this.state.error) {
      return (
        <div className="alert alert-error page-error" role="alert">
          {String(this.state.error.message || this.state.error)}
        </div>
      );
    }
    return this.props.children;
  }
}

function Sidebar({ active, onSelect }: { active: string; onSelect: (id: string) => void }) {
  const { t } = useTranslation();
  const settings = useSettings((s) => s.settings);
  return (
    <nav className="sidebar">
      <Logo width={120} />
      <ul>
        {SECTIONS.filter((s) => s.visible(settings)).map((s) => (
          <li key={s.id}>
            <button
              type="button"
              className={`sidebar-entry${s.id === active ? " active" : ""}`}
              data-section={s.id}
              aria-current={s.id === active ? "page" : undefined}
              onClick={() => onSelect(s.id)}
            >
              <span className="sidebar-icon" aria-hidden="true">{s.icon()}</span>
              <span>{t(s.labelKey)}</span>
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}

function MainLayout() {
  const { t, dir } = useTranslation();
  const [active, setActive] = useState("general");
  const section = SECTIONS.find((s) => s.id === active) ?? SECTIONS[0];
  const render = sectionPages[section.id];
  useLayoutEffect(() => {
    // Asked for before the browser paints this layout, the frame callback runs in that first
    // frame and the task it queues right after its paint. (A passive effect may run only after
    // that paint, and its frame callback would then wait for the next frame.)
    requestAnimationFrame(() => setTimeout(() => performance.mark("sorvi-main-layout-painted"), 0));
  }, []);
  return (
    <div className="main-layout" dir={dir} data-testid="main-layout">
      <Sidebar active={active} onSelect={setActive} />
      <div className="content-column">
        <main className="content">
          <AccessibilityCard />
          <h1 className="visually-hidden">{t(section.labelKey)}</h1>
          <PageErrorBoundary resetKey={section.id}>{render ? <SectionPage render={render} /> : <StubPage title={t(section.labelKey)} />}</PageErrorBoundary>
        </main>
        <Toaster />
        <Footer />
      </div>
    </div>
  );
}

interface FirstStep {
  step: Step;
  hasModels: boolean;
}

async function decideFirstStep(): Promise<FirstStep> {
  let step: Step = "accessibility";
  let hasModels = false;
  try {
    // Asked side by side: each answer waits for the page's busy first moments.
    const platform = shell.platform().catch(() => "");
    const r = await commands.hasAnyModelsAvailable();
    if (r.status === "ok" && r.data) {
      hasModels = true;
      step = "done";
      if ((await platform) === "macos") {
        try {
          const [a, m] = await Promise.all([shell.checkAccessibilityPermission(), shell.checkMicrophonePermission()]);
          if (!a || !m) step = "accessibility";
        } catch (e) {
          console.warn("Failed to check permissions:", e);
        }
      }
    }
  } catch (e) {
    console.error("Failed to check onboarding status:", e);
  }
  return { step, hasModels };
}

let earlyFirstStep: Promise<FirstStep> | null = null;

// The page asks before React's first render, so the answer travels while the bundle renders
// its first (empty) frame; the first App to mount takes it.
export function prefetchFirstStep() {
  earlyFirstStep = decideFirstStep();
}

export function App() {
  const { t } = useTranslation();
  const [step, setStep] = useState<Step | null>(null);
  const hasModels = useRef(false);
  const initialized = useRef(false);

  useEffect(() => {
    let live = true;
    const decision = earlyFirstStep ?? decideFirstStep();
    earlyFirstStep = null;
    void decision.then((first) => {
      hasModels.current = first.hasModels;
      if (live) setStep(first.step);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (step !== "done" || initialized.current) return;
    initialized.current = true;
    void (async () => {
      await sendSetupCommands("Failed to initialize:");
      // Setting the shortcuts up adds the bindings an older settings file lacks; the page shows them.
      void settingsActions.refreshSettings();
      void settingsActions.refreshAudioDevices();
      void settingsActions.refreshOutputDevices();
    })();
  }, [step]);

  useEffect(() => {
    const sub = listen("recording-error", (e) => toast.error(t("errors.recordingFailed", { error: String(e.payload) })));
    // The core's text already says what happened and what to do.
    const pasteSub = listen("paste-error", (e) => toast.error(String(e.payload)));
    const onKey = (e: KeyboardEvent) => {
      if (e.shiftKey && (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "d") {
        e.preventDefault();
        const current = settingsStore.get().settings?.debug_mode === true;
        void settingsActions.updateSetting("debug_mode", !current);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      void sub.then((un) => un());
      void pasteSub.then((un) => un());
    };
  }, [t]);

  const permissionsDone = useCallback(() => setStep(hasModels.current ? "done" : "model"), []);
  const modelDone = useCallback(() => setStep("done"), []);

  return (
    <>
      {(step === "accessibility" || step === "model") && (
        <div className="app-frame">
          {step === "accessibility" && <PermissionsPage onComplete={permissionsDone} />}
          {step === "model" && <FirstModelPage onComplete={modelDone} />}
          <Toaster />
        </div>
      )}
      {step === "done" && <MainLayout />}
    </>
  );
}

