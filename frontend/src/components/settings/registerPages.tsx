// The settings sections' pages, plugged into the frame's section table.
import { sectionPages } from "../../App";
import "./settingsPages.css";
import { AboutPage } from "./about/AboutPage";
import { AdvancedPage } from "./advanced/AdvancedPage";
import { AudioFilePage } from "./audioFile/AudioFilePage";
import { DebugPage } from "./debug/DebugPage";
import { GeneralPage } from "./general/GeneralPage";
import { HistoryPage } from "./history/HistoryPage";
import { ModelsPage } from "./models/ModelsPage";
import { PostProcessingPage } from "./postProcessing/PostProcessingPage";

export function registerSettingsPages() {
  sectionPages.general = () => <GeneralPage />;
  sectionPages.models = () => <ModelsPage />;
  sectionPages.audioTranscribe = () => <AudioFilePage />;
  sectionPages.advanced = () => <AdvancedPage />;
  sectionPages.postprocessing = () => <PostProcessingPage />;
  sectionPages.history = () => <HistoryPage />;
  sectionPages.debug = () => <DebugPage />;
  sectionPages.about = () => <AboutPage />;
}
