import { createRoot } from "react-dom/client";
import { App } from "./App";
import { registerSettingsPages } from "./components/settings/registerPages";
import { startTranslation } from "./i18n";
import { modelActions } from "./stores/modelStore";
import "./styles.css";

registerSettingsPages();
startTranslation();
void modelActions.initialize();
createRoot(document.getElementById("root")!).render(<App />);
