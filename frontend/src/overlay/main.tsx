import { createRoot } from "react-dom/client";
import { startTranslation } from "../i18n";
import { Overlay } from "./Overlay";

startTranslation();
createRoot(document.getElementById("root")!).render(<Overlay />);
