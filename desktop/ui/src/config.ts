// Build settings. Each can be set when the interface is built (VITE_QUORVANE_* variables).

const env = import.meta.env as Record<string, string | undefined>;

export const appVersion = "0.1.36";

/** The signaling service used when nothing is stored and no running host tells another. */
export const defaultSignalUrl = env.VITE_QUORVANE_SIGNAL_URL || "ws://localhost:3000/ws";

/** The maker's web site where the signaling URL cannot be read. */
export const defaultWebSite = env.VITE_QUORVANE_WEB_SITE || "http://localhost:3000/";

export const supportEmail = env.VITE_QUORVANE_SUPPORT_EMAIL || "support@quorvane.example";

/**
 * The unattended password that older versions stored by default. No older version exists, so it
 * is empty, and an empty value matches no record.
 */
export const legacyDefaultUnattendedPassword = env.VITE_QUORVANE_LEGACY_UNATTENDED_PASSWORD || "";
