import { createRoot } from "react-dom/client";
import { installLogForwarding } from "./lib/logForwarding";
import { App, prefetchFirstStep } from "./App";
import { registerSettingsPages } from "./components/settings/registerPages";
import { startTranslation } from "./i18n";
import { modelActions } from "./stores/modelStore";
import { startSettingsLoad } from "./stores/settingsStore";
import "./styles.css";

installLogForwarding();
registerSettingsPages();
prefetchFirstStep();
startTranslation();
startSettingsLoad();
void modelActions.initialize();
createRoot(document.getElementById("root")!).render(<App />);
