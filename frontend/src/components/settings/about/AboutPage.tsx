import { useEffect, useState } from "react";
import { useTranslation } from "../../../i18n/react";
import { commands, type Result } from "../../../bindings";
import { reportError } from "../../../lib/reportError";
import { useAppVersion } from "../../../lib/useAppVersion";
import { Button, SettingRow, SettingsGroup } from "../../ui/controls";
import { AppLanguagePicker } from "./AppLanguagePicker";

type DirState = { status: "loading" } | { status: "error"; error: string } | { status: "ok"; path: string };

function DirectoryRow({ title, getPath, openPath, loadFallback }: { title: string; getPath: () => Promise<Result<string, string>>; openPath: () => Promise<Result<null, string>>; loadFallback: string }) {
  const { t } = useTranslation();
  const [dir, setDir] = useState<DirState>({ status: "loading" });

  useEffect(() => {
    getPath()
      .then((r) => setDir(r.status === "ok" ? { status: "ok", path: r.data } : { status: "error", error: r.error }))
      .catch((e) => setDir({ status: "error", error: e instanceof Error && e.message ? e.message : loadFallback }));
  }, [getPath, loadFallback]);

  if (dir.status === "loading") return <div className="placeholder-row" aria-busy="true" />;
  if (dir.status === "error") return <div className="alert alert-error">{t("errors.loadDirectory", { error: dir.error })}</div>;

  const open = async () => {
    try {
      const r = await openPath();
      if (r.status !== "ok") reportError("errors.openFolder", r.error);
    } catch (e) {
      reportError("errors.openFolder", e);
    }
  };
  return (
    <SettingRow title={title} layout="stacked" grouped>
      <div className="directory-row">
        <code className="directory-path" dir="ltr">{dir.path}</code>
        <Button variant="secondary" size="sm" disabled={!dir.path} onClick={() => void open()}>
          {t("common.open")}
        </Button>
      </div>
    </SettingRow>
  );
}

export function AboutPage() {
  const { t } = useTranslation();
  const version = useAppVersion();

  return (
    <div className="settings-page about-page">
      <SettingsGroup title={t("settings.about.title")}>
        <AppLanguagePicker />
        <SettingRow title={t("settings.about.version.title")} description={t("settings.about.version.description")} grouped>
          <span className="version-text">v{version}</span>
        </SettingRow>
        <DirectoryRow
          title={t("settings.about.appDataDirectory.title")}
          getPath={commands.getAppDirPath}
          openPath={commands.openAppDataDir}
          loadFallback="Failed to load app directory"
        />
        <DirectoryRow
          title={t("settings.debug.logDirectory.title")}
          getPath={commands.getLogDirPath}
          openPath={commands.openLogDir}
          loadFallback="Failed to load log directory"
        />
      </SettingsGroup>
      <SettingsGroup title={t("settings.about.acknowledgments.title")}>
        <SettingRow title={t("settings.about.acknowledgments.whisper.title")} description={t("settings.about.acknowledgments.whisper.description")} layout="stacked" descriptionMode="inline" grouped>
          <p className="acknowledgment">{t("settings.about.acknowledgments.whisper.details")}</p>
        </SettingRow>
      </SettingsGroup>
    </div>
  );
}
