import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { AccountProvider } from "../account/AccountProvider";
import { DecisionNotice, confirmLocalAction as askLocal } from "../host/decisions";
import { FirstAidAnswerDialog } from "../host/FirstAidAnswerDialog";
import { HostSessionBar } from "../host/HostSessionBar";
import { SessionSlot } from "./SessionSlot";
import { HostCall } from "../call/HostCall";
import { MainTunnels } from "../tunnels/MainTunnels";
import { AddressBookScreen } from "../main/AddressBookScreen";
import { MainProvider } from "../main/MainProvider";
import { FilesEntryScreen, HistoryScreen, QuickConnectScreen } from "../main/screens";
import { IncomingRequestDialog } from "../host/IncomingRequestDialog";
import { PendingRequests, PendingRequestsContext } from "../host/pendingRequests";
import { DecisionNoticeBanner, RemoteLockOverlay } from "../host/RemoteLockOverlay";
import { isRemoteLocked } from "../host/sessions";
import { useI18n } from "../i18n/I18nProvider";
import { useNative, type EventName } from "../native";
import { createServiceClient } from "../service/client";
import { SettingsScreen } from "../settings/SettingsScreen";
import { effectiveSignalUrl, storedSignalUrl } from "../settings/signalUrl";
import {
  readUnattendedConfig,
  saveUnattendedConfig as saveUnattended,
  type UnattendedConfig,
} from "../settings/unattended";
import { silentUpdatesEnabled, Updater } from "../settings/updates";
import * as actions from "./actions";
import { firstHelpToken } from "./deeplink";
import { GuideScreen } from "./Guide";
import { HomeScreen } from "./HomeScreen";
import { HostingWatcher } from "./hosting";
import { RootContext, type RootHelpers } from "./RootContext";
import { Sidebar } from "./Sidebar";
import { initialRootState, rootReducer, type HostEventName, type RootAction } from "./state";
import { TopBar } from "./TopBar";

const hostEvents: HostEventName[] = [
  "host://incoming",
  "host://auto-accepted",
  "host://incoming-expired",
  "host://session-started",
  "host://session-connected",
  "host://session-ended",
  "host://signaling",
  "host://registered",
];

export const hostStatusEveryMs = 3000;

/** Runs `fn` once the next frame is drawn; at once in a hidden page, which draws none. */
function afterNextFrame(fn: () => void): void {
  if (document.visibilityState === "hidden") fn();
  else requestAnimationFrame(() => setTimeout(fn, 0));
}

export function ApplicationRoot() {
  const native = useNative();
  const { t } = useI18n();
  const [state, dispatchRoot] = useReducer(rootReducer, initialRootState);
  const stateRef = useRef(state);
  stateRef.current = state;
  const requests = useMemo(() => new PendingRequests(), []);
  const dispatch = useCallback(
    (action: RootAction) => {
      requests.apply(action);
      dispatchRoot(action);
    },
    [requests],
  );
  const [chosenUrl] = useState(() => storedSignalUrl());
  const [learnedUrl, setLearnedUrl] = useState<string | null>(null);
  const [unattended, setUnattended] = useState<UnattendedConfig>(readUnattendedConfig);
  const [noticeVisible, setNoticeVisible] = useState(false);
  const notice = useMemo(() => new DecisionNotice(setNoticeVisible), []);
  useEffect(() => () => notice.dispose(), [notice]);
  const tRef = useRef(t);
  tRef.current = t;

  const signalUrl = effectiveSignalUrl(chosenUrl, learnedUrl);
  const signalUrlRef = useRef(signalUrl);
  signalUrlRef.current = signalUrl;
  // Hosting is never moved to the build's default: until the running host has named its URL, a
  // start without a stored one sends it blank, which keeps the native side's own.
  const hostingUrl = chosenUrl ?? learnedUrl ?? state.hostStatus?.signal_url ?? "";
  const service = useMemo(() => createServiceClient({ signalUrl: () => signalUrlRef.current }), []);

  // The running host's URL, from the first status that names one.
  useEffect(() => {
    if (learnedUrl === null && state.hostStatus?.signal_url) setLearnedUrl(state.hostStatus.signal_url);
  }, [state.hostStatus, learnedUrl]);

  const refreshHostStatus = useCallback(() => actions.refreshHostStatus(native, dispatch), [native]);
  const setStatus = useCallback((text: string) => dispatch({ type: "status", text }), []);
  const showNotice = useCallback(() => notice.show(), [notice]);

  // Start: the first questions, the status timer, deep links and the permission check.
  useEffect(() => {
    actions.loadAtStart(native, dispatch);
    void refreshHostStatus();
    void actions.checkPermissionsAtStart(native, dispatch);
    native.deepLink.getCurrent().then(
      (urls) => {
        const token = firstHelpToken(urls);
        if (!token) return;
        dispatch({ type: "helpToken", token });
        native.window.show().then(() => native.window.setFocus()).catch(() => {});
      },
      () => {},
    );
    const timer = setInterval(() => void refreshHostStatus(), hostStatusEveryMs);
    const onFocus = () => void actions.askPermissions(native, dispatch);
    window.addEventListener("focus", onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, [native, refreshHostStatus]);

  // Listeners end with the root, also those whose registration resolves after it ended.
  useEffect(() => {
    let ended = false;
    const stops: Array<() => void> = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (stop) => (ended ? stop() : stops.push(stop)),
        () => {},
      );
    for (const event of hostEvents) {
      keep(
        native.listen(event as EventName, (e) => {
          const action = { type: "hostEvent", event, payload: e.payload, t: tRef.current } as const;
          if (event === "host://incoming") {
            // The dialog is drawn alone in this task, so that it reaches the screen with the
            // next frame; the status line, which renders every screen, follows that frame.
            flushSync(() => requests.apply(action));
            const statusWas = stateRef.current.statusMessage;
            afterNextFrame(() => dispatchRoot({ ...action, statusWas }));
            native.window.setFocus().catch(() => {});
          } else {
            dispatch(action);
          }
          if (event === "host://registered") void actions.refreshHostStatus(native, dispatch);
        }),
      );
    }
    keep(
      native.listen("deep-link://new-url", (e) => {
        const token = firstHelpToken(e.payload);
        if (!token) return;
        dispatch({ type: "helpToken", token });
        native.window.show().then(() => native.window.setFocus()).catch(() => {});
      }),
    );
    return () => {
      ended = true;
      for (const stop of stops) stop();
    };
  }, [native, requests, dispatch]);

  // Hosting follows the device ID, the chosen URL and the display.
  const watcher = useRef(new HostingWatcher());
  const deviceId = state.identity?.device_id ?? null;
  // Without a stored URL the host keeps the one it runs with: a restart before its first status
  // came asks for it, and sends none when it cannot tell, so the host never moves to the
  // build's default. A stored URL that the host does not run moves hosting there.
  const hostingUrlRef = useRef(hostingUrl);
  hostingUrlRef.current = hostingUrl;
  const hostSignalUrl = state.hostStatus?.signal_url || null;
  useEffect(() => {
    if (!watcher.current.observe({ deviceId, chosenSignalUrl: chosenUrl ?? "", displayId: state.selectedDisplay, hostSignalUrl })) return;
    const display = state.selectedDisplay;
    void (async () => {
      const url = hostingUrlRef.current || ((await actions.hostSignalUrl(native)) ?? "");
      void actions.startHosting(native, dispatch, url, display);
    })();
  }, [native, deviceId, chosenUrl, state.selectedDisplay, hostSignalUrl]);

  // Updates.
  const viewed = state.sessions.some((s) => s.connected);
  const viewedRef = useRef(viewed);
  viewedRef.current = viewed;
  const updater = useMemo(
    () =>
      new Updater({
        native,
        isIdle: () => requests.snapshot().length === 0 && !viewedRef.current,
        silentOn: silentUpdatesEnabled,
        onOffer: (offer) => dispatch({ type: "updateOffer", offer }),
        onState: (s) => dispatch({ type: "updateState", state: s }),
        logUpdaterEvent: (failed, message) => actions.logUiEvent(native, "updater", failed, message),
      }),
    [native, requests, dispatch],
  );
  useEffect(() => {
    updater.start();
    return () => updater.dispose();
  }, [updater]);
  useEffect(() => {
    const changed = () => updater.idleChanged(requests.snapshot().length === 0 && !viewed);
    changed();
    return requests.subscribe(changed);
  }, [updater, requests, viewed]);

  const unattendedRef = useRef(unattended);
  unattendedRef.current = unattended;
  const helpers: RootHelpers = {
    state,
    dispatch,
    signalUrl,
    service,
    unattended,
    refreshHostStatus,
    startHosting: () => actions.startHosting(native, dispatch, hostingUrl, state.selectedDisplay),
    setStatus,
    showNotice,
    confirmLocalAction: () => askLocal(native, showNotice),
    saveUnattendedConfig: (next) =>
      saveUnattended(
        { native, setConfig: setUnattended, refreshHostStatus: () => void refreshHostStatus(), showNotice, setStatus },
        unattendedRef.current,
        next,
      ),
    logUiEvent: (source, failed, message) => actions.logUiEvent(native, source, failed, message),
    windowStateNote: () => actions.windowStateNote(native),
    rotatePin: () => actions.rotatePin(native, dispatch, showNotice),
    openUrl: (url) => native.opener.openUrl(url).catch((e) => console.error("open website failed:", e)),
  };

  const locked = isRemoteLocked(state.sessions);
  useEffect(() => {
    if (state.sessions.length > 0) document.documentElement.setAttribute("data-being-viewed", "");
    else document.documentElement.removeAttribute("data-being-viewed");
  }, [state.sessions.length]);

  const connectedSessions = state.sessions.filter((s) => s.connected).length;
  return (
    <RootContext.Provider value={helpers}>
      <PendingRequestsContext.Provider value={requests}>
      <AccountProvider native={native} signalUrl={signalUrl} deviceId={deviceId} setStatus={setStatus} openUrl={helpers.openUrl}>
      <MainProvider>
      {state.viewer ? (
        <SessionSlot viewer={state.viewer} />
      ) : (
      <div className={`app-shell ${locked ? "remote-locked" : ""}`} inert={locked} aria-hidden={locked || undefined}>
        <Sidebar />
        <main className="main">
          {actions.permissionBanners(state.permissionStatus).map((b) => (
            <div key={b.kind} className="permission-banner" role="alert">
              <strong>{t(b.title)}</strong>
              <span>{t(b.body)}</span>
              <button type="button" onClick={() =>
                native.invoke("request_permission", { kind: b.kind }).then(
                  (status) => {
                    const s = status as { screen_recording?: unknown; accessibility?: unknown };
                    if (typeof s?.screen_recording === "boolean" && typeof s.accessibility === "boolean") {
                      dispatch({ type: "permissionStatus", status: { screen_recording: s.screen_recording, accessibility: s.accessibility } });
                    }
                  },
                  () => {},
                )}>
                {t("perm.button")}
              </button>
            </div>
          ))}
          <TopBar onInstall={() => void updater.press()} />
          <div className="content">
            {state.activeTab === "settings" ? (
              <SettingsScreen />
            ) : state.activeTab === "guide" ? (
              <GuideScreen />
            ) : state.activeTab === "vpn" ? (
              <MainTunnels />
            ) : state.activeTab === "connections" || state.activeTab === "addressbook" ? (
              <AddressBookScreen />
            ) : state.activeTab === "quickconnect" ? (
              <QuickConnectScreen />
            ) : state.activeTab === "history" ? (
              <HistoryScreen />
            ) : state.activeTab === "files" ? (
              <FilesEntryScreen />
            ) : (
              <HomeScreen />
            )}
          </div>
        </main>
      </div>
      )}
      {locked && <RemoteLockOverlay />}
      {state.helpToken !== null && (
        <FirstAidAnswerDialog token={state.helpToken} service={service} connectedSessions={connectedSessions}
          onClose={() => dispatch({ type: "helpToken", token: null })} />
      )}
      <IncomingRequestDialog />
      {/* The bar at the bottom, the call above it: one column in the corner, over the lock. */}
      <div className="host-corner">
        <HostSessionBar />
        <HostCall sessions={state.sessions} signalUrl={signalUrl} allowLocalAction={helpers.confirmLocalAction} />
      </div>
      <DecisionNoticeBanner visible={noticeVisible} />
      </MainProvider>
      </AccountProvider>
      </PendingRequestsContext.Provider>
    </RootContext.Provider>
  );
}
