import { changeLanguage, SUPPORTED_LANGUAGES } from "../../../i18n";
import { useTranslation } from "../../../i18n/react";
import { settingsActions, useSettings } from "../../../stores/settingsStore";
import { Dropdown, SettingRow } from "../../ui/controls";

// The interface language: by priority, each as "Native (English)". The page switches at once;
// the setting follows.
export function AppLanguagePicker() {
  const { t, language } = useTranslation();
  const stored = useSettings((s) => s.settings?.app_language);
  const options = [...SUPPORTED_LANGUAGES]
    .sort((a, b) => a.priority - b.priority)
    .map((l) => ({ value: l.code, label: `${l.nativeName} (${l.name})` }));
  return (
    <SettingRow title={t("appLanguage.title")} description={t("appLanguage.description")} grouped>
      <Dropdown
        options={options}
        selectedValue={stored || language}
        onSelect={(code) => {
          changeLanguage(code);
          void settingsActions.updateSetting("app_language", code);
        }}
      />
    </SettingRow>
  );
}
