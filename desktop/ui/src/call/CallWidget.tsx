// The call and chat controls: a launcher bar, the call card while a call runs, and the chat
// panel. Everything the other end sends shows as text.
import { useEffect, useRef, useState, useSyncExternalStore, type PointerEvent as ReactPointerEvent } from "react";
import { MessageSquare, Mic, MicOff, Phone, PhoneOff, Video, VideoOff, X } from "lucide-react";
import type { CallController, CallState, ChatMessage } from "./controller";

export type CallText = (key: string, fallback: string) => string;

export interface CallWidgetProps {
  controller: CallController;
  /** The other person's name. */
  name: string;
  text?: CallText;
  /**
   * Asked before an action that turns something on for this computer; false drops it. The host
   * passes its guard against clicks from the remote side, the viewer none.
   */
  allowLocalAction?: () => Promise<boolean>;
  /** Where the widget sits: the host's bottom right corner, or wherever the session screen puts it. */
  corner?: boolean;
  /** The bar may fade while idle with the chat closed (the viewer on touch screens). */
  fadeIdle?: boolean;
}

const fallback: CallText = (_k, f) => f;

function useCallState(controller: CallController): CallState {
  return useSyncExternalStore(
    (notify) => controller.onState(notify),
    () => controller.snapshot,
  );
}

function Player({ stream, muted, className }: { stream: MediaStream | null; muted?: boolean; className?: string }) {
  const ref = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (el.srcObject !== stream) el.srcObject = stream;
    if (stream) void el.play?.()?.catch?.(() => undefined);
  }, [stream]);
  return <video ref={ref} className={className} autoPlay playsInline muted={muted} />;
}

export function CallWidget({ controller, name, text = fallback, allowLocalAction, corner, fadeIdle }: CallWidgetProps) {
  const state = useCallState(controller);
  const [chatOpen, setChatOpen] = useState(false);
  const [unread, setUnread] = useState(0);
  const [messages, setMessages] = useState<readonly ChatMessage[]>(() => [...controller.messages]);
  const [draft, setDraft] = useState("");
  const [offset, setOffset] = useState({ x: 0, y: 0 });
  const chatOpenRef = useRef(chatOpen);
  chatOpenRef.current = chatOpen;
  const listRef = useRef<HTMLDivElement>(null);

  useEffect(
    () =>
      controller.onChat((m) => {
        setMessages([...controller.messages]);
        if (!m.mine && !chatOpenRef.current) setUnread((n) => n + 1);
      }),
    [controller],
  );
  useEffect(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages, chatOpen]);

  const guarded = (action: () => void) => async () => {
    if (allowLocalAction && !(await allowLocalAction())) return;
    action();
  };

  const idle = state.phase === "idle";
  const inCall = state.phase === "connecting" || state.phase === "active";
  const initial = (name.trim()[0] ?? "?").toUpperCase();
  const remoteVideo = state.remoteCameraOn && (state.remote?.getVideoTracks().length ?? 0) > 0;
  const line =
    state.phase === "calling"
      ? text("call.calling", "Calling...")
      : state.phase === "ringing"
        ? state.media === "video"
          ? text("call.incoming_video", "Incoming video call")
          : text("call.incoming_voice", "Incoming voice call")
        : state.phase === "connecting"
          ? text("call.connecting", "Connecting...")
          : !state.remoteMicOn
            ? text("call.muted", "Muted")
            : text("call.start_voice", "Voice call");

  const holdDown = async (e: ReactPointerEvent<HTMLButtonElement>) => {
    const target = e.currentTarget;
    const pointerId = e.pointerId;
    if (allowLocalAction && !(await allowLocalAction())) return;
    target.setPointerCapture?.(pointerId);
    if (!controller.snapshot.pushToTalk) controller.setPushToTalk(true);
    controller.talk(true);
  };
  const holdUp = () => controller.talk(false);
  const holdButton = (small?: boolean) => (
    <button
      type="button"
      className={`hold-to-talk${small ? " small" : ""}`}
      disabled={!inCall}
      onPointerDown={(e) => void holdDown(e)}
      onPointerUp={holdUp}
      onPointerCancel={holdUp}
      onLostPointerCapture={holdUp}
    >
      {state.talking ? text("call.talking", "Talking") : text("call.hold_to_talk", "Hold to talk")}
    </button>
  );

  const dragFrom = (e: ReactPointerEvent<HTMLDivElement>) => {
    const start = { x: e.clientX - offset.x, y: e.clientY - offset.y };
    const el = e.currentTarget;
    el.setPointerCapture?.(e.pointerId);
    const move = (ev: PointerEvent) => setOffset({ x: ev.clientX - start.x, y: ev.clientY - start.y });
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
  };

  const send = () => {
    if (controller.sendChat(draft)) setDraft("");
  };

  const faded = fadeIdle && idle && !chatOpen;
  return (
    <div className={`call-widget${corner ? " corner" : ""}${faded ? " faded" : ""}`} data-phase={state.phase}>
      {!idle && (
        <div
          className="call-card"
          style={{ width: 256, maxWidth: "80vw", transform: `translate(${offset.x}px, ${offset.y}px)` }}
          aria-label={name}
        >
          <div className="call-picture" onPointerDown={dragFrom}>
            <Player stream={state.remote} className={remoteVideo ? "remote-video" : "remote-audio"} />
            {!remoteVideo && (
              <div className="call-avatar" data-testid="call-initial">
                {initial}
              </div>
            )}
            {remoteVideo && !state.remoteMicOn && <MicOff className="remote-muted" size={16} aria-label={text("call.muted", "Muted")} />}
            {state.cameraOn && state.local && <Player stream={state.local} muted className="own-video" />}
          </div>
          <div className="call-name">{name}</div>
          <div className="call-line">{line}</div>
          <div className="call-buttons">
            {state.phase === "ringing" ? (
              <>
                <button type="button" onClick={guarded(() => void controller.accept())}>
                  <Phone size={14} /> {text("call.accept", "Accept")}
                </button>
                <button type="button" onClick={() => controller.decline()}>
                  {text("call.decline", "Decline")}
                </button>
              </>
            ) : (
              inCall && (
                <>
                  {!state.pushToTalk && (
                    <button
                      type="button"
                      aria-pressed={state.micOn}
                      onClick={state.micOn ? () => controller.setMic(false) : guarded(() => controller.setMic(true))}
                    >
                      {state.micOn ? <Mic size={14} /> : <MicOff size={14} />} {text("call.mic", "Microphone")}
                    </button>
                  )}
                  <button
                    type="button"
                    aria-pressed={state.cameraOn}
                    onClick={state.cameraOn ? () => void controller.setCamera(false) : guarded(() => void controller.setCamera(true))}
                  >
                    {state.cameraOn ? <Video size={14} /> : <VideoOff size={14} />} {text("call.camera", "Camera")}
                  </button>
                  <button
                    type="button"
                    aria-pressed={state.pushToTalk}
                    title={text("call.ptt_mode", "Press-to-talk mode")}
                    onClick={state.pushToTalk ? guarded(() => controller.setPushToTalk(false)) : () => controller.setPushToTalk(true)}
                  >
                    PTT
                  </button>
                  {state.pushToTalk && holdButton()}
                </>
              )
            )}
            {state.phase !== "ringing" && (
              <button type="button" className="danger" onClick={() => controller.hangup()}>
                <PhoneOff size={14} /> {text("call.end", "End")}
              </button>
            )}
          </div>
        </div>
      )}
      {chatOpen && (
        <div className="chat-panel" style={{ width: 288, maxWidth: "88vw" }}>
          <header>
            <span>{name}</span>
            <button type="button" aria-label="Close" onClick={() => setChatOpen(false)}>
              <X size={14} />
            </button>
          </header>
          <div className="chat-messages" ref={listRef}>
            {messages.length === 0 ? (
              <p className="notice">{text("chat.empty", "No messages yet")}</p>
            ) : (
              messages.map((m) => (
                <div key={m.id} className={m.mine ? "mine" : "theirs"}>
                  {m.text}
                </div>
              ))
            )}
          </div>
          <div className="chat-input">
            <input
              value={draft}
              placeholder={text("chat.placeholder", "Message")}
              onChange={(e) => setDraft(e.target.value)}
              // The session screen listens for keys; the chat's own stay here.
              onKeyDown={(e) => {
                e.stopPropagation();
                if (e.key === "Enter") send();
              }}
              onKeyUp={(e) => e.stopPropagation()}
            />
            <button type="button" disabled={draft.trim() === ""} onClick={send}>
              {text("chat.send", "Send")}
            </button>
            {holdButton(true)}
          </div>
        </div>
      )}
      <div className="call-launcher">
        {idle && (
          <>
            <button type="button" onClick={guarded(() => controller.start("audio"))}>
              <Phone size={14} /> {text("call.start_voice", "Voice call")}
            </button>
            <button type="button" onClick={guarded(() => controller.start("video"))}>
              <Video size={14} /> {text("call.start_video", "Video call")}
            </button>
          </>
        )}
        <button
          type="button"
          onClick={() => {
            setChatOpen(!chatOpen);
            setUnread(0);
          }}
        >
          <MessageSquare size={14} /> {text("chat.title", "Chat")}
          {unread > 0 && <span className="unread" data-testid="chat-unread">{unread}</span>}
        </button>
      </div>
      {state.error !== null && (
        <div className="call-error" role="alert">
          {state.error === "declined" ? text("call.declined", "Call declined") : state.error}
        </div>
      )}
    </div>
  );
}
