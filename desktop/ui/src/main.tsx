import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { I18nProvider } from "./i18n/I18nProvider";
import { ApplicationRoot } from "./root/ApplicationRoot";
import "./styles.css";

const element = document.getElementById("root");
if (element) {
  createRoot(element).render(
    <StrictMode>
      <I18nProvider>
        <ApplicationRoot />
      </I18nProvider>
    </StrictMode>,
  );
}
