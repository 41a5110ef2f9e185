import { useEffect, useState, type ReactNode } from "react";
import type { ModelInfo } from "../../../bindings";
import { useTranslation } from "../../../i18n/react";
import { isClickableStatus, type ModelCardStatus } from "../../../lib/modelList";
import { formatModelSize, modelDescription, modelDisplayName } from "../../../lib/modelText";
import { speechLanguageLabel } from "../../../lib/speechLanguages";
import { Badge, Button, Spinner } from "../../ui/controls";
import { CheckIcon, DownloadIcon, TrashIcon } from "../../ui/icons";

function useWideWindow(minWidth: number): boolean {
  const query = () => typeof window !== "undefined" && window.innerWidth >= minWidth;
  const [wide, setWide] = useState(query);
  useEffect(() => {
    const onResize = () => setWide(query());
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  });
  return wide;
}

export interface ModelCardProps {
  model: ModelInfo;
  variant?: "default" | "featured";
  status: ModelCardStatus;
  disabled?: boolean;
  onSelect?: (id: string) => void;
  onDownload?: (id: string) => void;
  onDelete?: (id: string) => void;
  onCancel?: (id: string) => void;
  percentage?: number;
  speed?: number;
  showRecommended?: boolean;
  // Why the last download or unpacking failed.
  failure?: string;
}

// One card for a model, on the first-model page and the Models page. A model on the machine is
// chosen by a click on the card's text; a download starts only from its Download button.
export function ModelCard({ model, variant = "default", status, disabled = false, onSelect, onDownload, onDelete, onCancel, percentage, speed, showRecommended = true, failure }: ModelCardProps) {
  const { t, language } = useTranslation();
  const wide = useWideWindow(640);
  const selectable = isClickableStatus(status) && status !== "downloadable" && onSelect !== undefined;
  const name = modelDisplayName(model);

  const languages = model.supported_languages;
  const classes = ["model-card-full", `status-${status}`, variant === "featured" ? "featured" : "", selectable ? "clickable" : "", disabled ? "disabled" : ""]
    .filter(Boolean)
    .join(" ");

  const top: ReactNode = (
    <span className="model-card-top">
      <span className="model-card-text">
        <span className="model-card-title">
          <bdi className="model-name">{name}</bdi>
          {showRecommended && model.is_recommended && <Badge>{t("onboarding.recommended")}</Badge>}
          {status === "active" && (
            <Badge variant="success">
              <CheckIcon size={12} /> {t("modelSelector.active")}
            </Badge>
          )}
          {model.is_custom && <Badge variant="secondary">{t("modelSelector.custom")}</Badge>}
          {status === "switching" && (
            <Badge variant="secondary">
              <Spinner small /> {t("modelSelector.switching")}
            </Badge>
          )}
        </span>
        <span className="model-description">{modelDescription(model)}</span>
      </span>
      {wide && (model.accuracy_score > 0 || model.speed_score > 0) && (
        <span className="model-scores">
          <span className="score-label">{t("onboarding.modelCard.accuracy")}</span>
          <span className="score-bar">
            <span style={{ inlineSize: `${model.accuracy_score * 100}%` }} />
          </span>
          <span className="score-label">{t("onboarding.modelCard.speed")}</span>
          <span className="score-bar">
            <span style={{ inlineSize: `${model.speed_score * 100}%` }} />
          </span>
        </span>
      )}
    </span>
  );

  return (
    <div className={classes} data-model-id={model.id} data-status={status}>
      {selectable ? (
        <button type="button" className="model-card-main" disabled={disabled} onClick={() => onSelect(model.id)}>
          {top}
        </button>
      ) : (
        <div className="model-card-main">{top}</div>
      )}
      <hr className="model-card-divider" />
      <div className="model-card-bottom">
        {languages.length === 1 && (
          <span className="capability" title={t("modelSelector.capabilities.singleLanguage")}>
            {t("modelSelector.capabilities.languageOnly", { language: speechLanguageLabel(languages[0]) ?? languages[0] })}
          </span>
        )}
        {languages.length > 1 && (
          <span className="capability" title={t("modelSelector.capabilities.languageSelection")}>
            {t("modelSelector.capabilities.multiLanguage")}
          </span>
        )}
        {model.supports_translation && (
          <span className="capability" title={t("modelSelector.capabilities.translation")}>
            {t("modelSelector.capabilities.translate")}
          </span>
        )}
        {status === "downloadable" && (
          <span className="model-card-end">
            <bdi className="model-size">{formatModelSize(model.size_mb, language)}</bdi>
            {onDownload && (
              <Button size="sm" className="model-download" disabled={disabled} onClick={() => onDownload(model.id)}>
                <DownloadIcon size={14} /> {t("modelSelector.download")}
              </Button>
            )}
          </span>
        )}
        {(status === "available" || status === "active") && onDelete && (
          <button
            type="button"
            className="btn btn-danger-ghost btn-sm model-delete"
            aria-label={t("modelSelector.deleteModel", { modelName: name })}
            title={t("modelSelector.deleteModel", { modelName: name })}
            onClick={() => onDelete(model.id)}
          >
            <TrashIcon size={14} /> {t("common.delete")}
          </button>
        )}
      </div>
      {failure && status === "downloadable" && (
        <p className="model-failure">
          {t("errors.modelDownload", { modelName: name })}: <bdi className="model-failure-reason">{failure}</bdi>
        </p>
      )}
      {status === "downloading" && (
        <div className="model-progress">
          <progress max={100} value={percentage ?? 0} />
          <span>{t("modelSelector.downloading", { percentage: Math.round(percentage ?? 0) })}</span>
          {speed !== undefined && speed > 0 && <span>{t("modelSelector.downloadSpeed", { speed: speed.toFixed(1) })}</span>}
          {onCancel && (
            <button
              type="button"
              className="btn btn-secondary btn-sm"
              aria-label={t("modelSelector.cancelDownload")}
              onClick={() => onCancel(model.id)}
            >
              {t("modelSelector.cancel")}
            </button>
          )}
        </div>
      )}
      {status === "extracting" && (
        <div className="model-progress extracting">
          <div className="progress-full pulsing" />
          <span>{t("modelSelector.extractingGeneric")}</span>
        </div>
      )}
    </div>
  );
}
