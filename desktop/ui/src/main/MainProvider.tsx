// The main window's connection flow and its dialogs, shared by every screen that connects.
import { createContext, startTransition, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useAccount } from "../account/AccountProvider";
import { findByDigits, type NewEntry } from "../addressbook/book";
import { FirstAidLinkDialog } from "../firstaid/FirstAidLinkDialog";
import { isRemoteLocked } from "../host/sessions";
import { useI18n } from "../i18n/I18nProvider";
import { useRoot } from "../root/RootContext";
import { serviceBase } from "../settings/signalUrl";
import { CodeEntryDialog } from "../viewer/CodeEntryDialog";
import { ViewerSession, type ViewerSessionOptions } from "../viewer/session";
import { offeredAccountSecret, type ConnectMode } from "./connect";
import { AddDeviceDialog, ConnectCodeDialog, SaveDeviceDialog } from "./dialogs";
import { ConnectFlow, type CodeRequest, type FlowSession, type OpenConnection } from "./flow";

export interface MainActions {
  connect(deviceId: string, typed: string, name: string, mode: ConnectMode): void;
  openAddDialog(): void;
  openFirstAidLink(): void;
  addEntry(entry: NewEntry): void;
}

const MainContext = createContext<MainActions | null>(null);

export const useMain = (): MainActions => {
  const value = useContext(MainContext);
  if (!value) throw new Error("useMain outside MainProvider");
  return value;
};

/** What the viewer screen's slot needs of the open connection. */
export interface ConnectionSlot {
  open: OpenConnection | null;
  end(): void;
  isSaved: boolean;
  save(): void;
  enterCode(): void;
}

const SlotContext = createContext<ConnectionSlot | null>(null);
export const useConnectionSlot = () => useContext(SlotContext);

export interface MainProviderProps {
  children: ReactNode;
  /** Makes the sessions; tests give a scripted one. */
  makeSession?: (options: ViewerSessionOptions) => FlowSession;
}

export function MainProvider({ children, makeSession }: MainProviderProps) {
  const root = useRoot();
  const account = useAccount();
  const { t } = useI18n();
  const live = useRef({ root, account });
  live.current = { root, account };
  const [open, setOpen] = useState<OpenConnection | null>(null);
  const [codeRequest, setCodeRequest] = useState<CodeRequest | null>(null);
  const [entry, setEntry] = useState<CodeRequest | null>(null);
  const [saving, setSaving] = useState(false);
  const [adding, setAdding] = useState(false);
  const [helping, setHelping] = useState(false);

  const flow = useMemo(
    () =>
      new ConnectFlow({
        signalUrl: () => live.current.root.signalUrl,
        identity: () => live.current.root.state.identity,
        book: () => live.current.account?.snapshot.book ?? [],
        sessionToken: () => live.current.account?.controller.sessionToken() ?? null,
        accountSecret: (digits) => {
          const c = live.current.account?.controller;
          const token = c?.sessionToken() ?? null;
          return offeredAccountSecret(digits, c && token ? { keys: c.accountKeys(), token, presenceDetails: c.client().presenceDetails } : null);
        },
        updateHistory: (change) => live.current.account?.controller.updateHistory(change),
        noteConnection: (digits, note) => live.current.account?.controller.noteConnection(digits, note),
        makeSession: makeSession ?? ((o) => new ViewerSession(o)),
        show: (connection) => {
          const show = () => {
            setOpen(connection);
            live.current.root.dispatch({
              type: "viewer",
              viewer: connection ? { session: connection.session as ViewerSession, remoteName: connection.name } : null,
            });
          };
          // A new session's screen renders in slices: the connection's first steps, which run
          // beside it, are not held behind its first render.
          if (connection) startTransition(show);
          else show();
        },
        requestCode: setCodeRequest,
        setStatus: (text) => live.current.root.setStatus(text),
        log: (message) => live.current.root.logUiEvent("viewer", false, message),
        now: () => Date.now(),
        localDateTime: (ms) => new Date(ms).toLocaleString(),
      }),
    [makeSession],
  );
  useEffect(() => () => flow.end(), [flow]);

  // A viewer taking control of this computer closes the save and code dialogs.
  const locked = isRemoteLocked(root.state.sessions);
  useEffect(() => {
    if (!locked) return;
    setSaving(false);
    setEntry(null);
    setCodeRequest(null);
  }, [locked]);

  const book = account?.snapshot.book ?? [];
  const actions = useMemo<MainActions>(
    () => ({
      connect: (deviceId, typed, name, mode) => void flow.connect(deviceId, typed, name, mode),
      openAddDialog: () => setAdding(true),
      openFirstAidLink: () => {
        const a = live.current.account;
        if (!a) return;
        if (a.snapshot.user.isLoggedIn && a.controller.sessionToken()) setHelping(true);
        else a.openDialog(() => setHelping(true));
      },
      addEntry: (e) => live.current.account?.controller.addEntry(e),
    }),
    [flow],
  );
  const slot: ConnectionSlot = {
    open,
    end: () => flow.end(),
    isSaved: open ? findByDigits(book, open.digits) !== undefined : false,
    save: () => setSaving(true),
    enterCode: () => open && setEntry({ digits: open.digits, name: open.name, mode: open.mode, savedField: open.savedField }),
  };

  const user = account?.snapshot.user;
  const helperName = user ? user.name || user.email.split("@")[0] : "";
  const text = (key: string) => t(key as never);
  const entryOf = (digits: string) => findByDigits(book, digits);

  return (
    <MainContext.Provider value={actions}>
      <SlotContext.Provider value={slot}>
        {children}
        {adding && <AddDeviceDialog onAdd={(e) => actions.addEntry(e)} onClose={() => setAdding(false)} />}
        {codeRequest && (
          <ConnectCodeDialog request={codeRequest} onClose={() => setCodeRequest(null)}
            onConnect={(code) => {
              const r = codeRequest;
              setCodeRequest(null);
              void flow.start({ digits: r.digits, code, name: r.name, mode: r.mode, savedField: r.savedField });
            }} />
        )}
        {entry && (
          <CodeEntryDialog deviceId={entry.digits} deviceName={entry.name} t={text}
            offerUpdate={entry.savedField !== null} offerSave={entry.savedField === null && entryOf(entry.digits) !== undefined}
            onClose={() => setEntry(null)}
            onSubmit={(code, save) => {
              setEntry(null);
              void flow.enterCode(entry, code, save);
            }} />
        )}
        {saving && open && (
          <SaveDeviceDialog digits={open.digits} name={open.name} password={entryOf(open.digits)?.unattendedPassword ?? ""}
            onClose={() => setSaving(false)}
            onSave={(name, password, favorite) => {
              account?.controller.saveAfterConnection({
                deviceId: open.digits, name, unattendedPassword: password || undefined, isFavorite: favorite,
                platform: open.session.hello?.platform,
              });
              root.setStatus(`${t("session.saved")}: ${name}`);
            }} />
        )}
        {helping && account && (
          <FirstAidLinkDialog client={account.controller.client()} token={account.controller.sessionToken() ?? ""}
            helperName={helperName} base={serviceBase(root.signalUrl) ?? ""}
            onClose={() => setHelping(false)}
            onReady={(r) => {
              setHelping(false);
              const control = r.control;
              void flow.start({
                digits: r.deviceId.replace(/\D/g, ""), code: r.pin, name: r.hostname, mode: control ? "control" : "view",
                secretKind: control ? "help" : "pin",
              });
            }}
            onSignInRequired={() => {
              setHelping(false);
              account.controller.signOut("server");
              account.openDialog(() => setHelping(true));
            }} />
        )}
      </SlotContext.Provider>
    </MainContext.Provider>
  );
}
