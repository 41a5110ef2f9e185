import { createRoot } from "react-dom/client";
import { installLogForwarding } from "../lib/logForwarding";
import { startTranslation } from "../i18n";
import { Overlay } from "./Overlay";

installLogForwarding();
startTranslation();
createRoot(document.getElementById("root")!).render(<Overlay />);
