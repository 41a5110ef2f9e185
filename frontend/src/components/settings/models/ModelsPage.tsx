import { useState } from "react";
import { useTranslation } from "../../../i18n/react";
import { modelStatus, splitModels } from "../../../lib/modelList";
import { reportError } from "../../../lib/reportError";
import { shellFiles } from "../../../lib/shellFiles";
import { SPEECH_LANGUAGES, speechLanguageLabel } from "../../../lib/speechLanguages";
import { useStore } from "../../../stores/createStore";
import { modelActions, modelStore } from "../../../stores/modelStore";
import { Spinner } from "../../ui/controls";
import { LanguageSearchList } from "../general/LanguageSearchList";
import { ModelCard } from "./ModelCard";

const FILTER_LANGUAGES = SPEECH_LANGUAGES.filter((l) => l.value !== "auto");

export function ModelsPage() {
  const { t } = useTranslation();
  const state = useStore(modelStore, (s) => s);
  const [switchingId, setSwitchingId] = useState<string | null>(null);
  const [filter, setFilter] = useState("all");

  if (state.loading) {
    return (
      <div className="settings-page models-page loading">
        <Spinner />
      </div>
    );
  }

  const listState = { currentModel: state.currentModel, downloadingModels: state.downloadingModels, extractingModels: state.extractingModels, switchingId };
  const { passing, mine, others } = splitModels(state.models, filter, listState);

  const select = async (id: string) => {
    setSwitchingId(id);
    try {
      await modelActions.selectModel(id);
    } finally {
      setSwitchingId(null);
    }
  };


  const remove = async (id: string) => {
    const model = state.models.find((m) => m.id === id);
    const modelName = model ? model.name || id : id;
    const message =
      id === state.currentModel
        ? t("settings.models.deleteActiveConfirm", { modelName })
        : t("settings.models.deleteConfirm", { modelName });
    let yes = false;
    try {
      yes = await shellFiles.ask(message, { title: t("settings.models.deleteTitle"), kind: "warning" });
    } catch (e) {
      reportError("errors.modelDelete", e, { modelName });
    }
    // The store reports a failed delete.
    if (yes) await modelActions.deleteModel(id);
  };

  const card = (m: (typeof state.models)[number]) => (
    <ModelCard
      key={m.id}
      model={m}
      status={modelStatus(m, listState)}
      showRecommended={false}
      onSelect={(id) => void select(id)}
      onDownload={(id) => void modelActions.downloadModel(id)}
      onCancel={(id) => void modelActions.cancelDownload(id)}
      onDelete={(id) => void remove(id)}
      percentage={state.downloadProgress[m.id]?.percentage}
      speed={state.downloadStats[m.id]?.speed}
      failure={state.failures[m.id]}
    />
  );

  const allLanguages = t("settings.models.filters.allLanguages");
  // The same filter stands above the list, or beside the notice when nothing passes it.
  const languageFilter = (
    <LanguageSearchList
      buttonLabel={filter === "all" ? allLanguages : speechLanguageLabel(filter) ?? filter}
      buttonClassName={filter !== "all" ? "accent" : ""}
      options={FILTER_LANGUAGES}
      leading={[{ value: "all", label: allLanguages }]}
      onPick={setFilter}
    />
  );

  return (
    <div className="settings-page models-page">
      <h2 className="page-title">{t("settings.models.title")}</h2>
      <p className="page-description">{t("settings.models.description")}</p>
      {passing.length === 0 && (
        <div className="models-empty">
          <p>{t("settings.models.noModelsMatch")}</p>
          {languageFilter}
        </div>
      )}
      {passing.length > 0 && (
        <>
          <div className="models-section-head">
            <h3 className="group-title">{t("settings.models.yourModels")}</h3>
            {languageFilter}
          </div>
          <div className="model-list">{mine.map(card)}</div>
          {others.length > 0 && (
            <>
              <h3 className="group-title">{t("settings.models.availableModels")}</h3>
              <div className="model-list">{others.map(card)}</div>
            </>
          )}
        </>
      )}
    </div>
  );
}
