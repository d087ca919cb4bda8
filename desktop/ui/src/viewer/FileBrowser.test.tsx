// The browser over a scripted "files" channel and a scripted program.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { scriptedNative } from "../testing/scriptedNative";
import { FileBrowser } from "./FileBrowser";
import { FilesClient } from "./filesClient";
import { browserFiles, localFiles } from "./fileProviders";
import { FakeChannel } from "./testing/fakePeer";

afterEach(() => {
  cleanup();
  document.documentElement.removeAttribute("data-phone");
});

const entry = (name: string, path: string, is_dir = false, size = 0) => ({ name, path, size, is_dir, modified_at: 0, readonly: false });

function setup(opts: { allowed?: boolean; kind?: "native" | "browser"; picked?: File[] } = {}) {
  const ch = new FakeChannel("files");
  ch.open();
  const client = new FilesClient(ch as unknown as RTCDataChannel);
  const program = scriptedNative({
    get_local_roots: () => [entry("Home", "/home/me", true)],
    list_local_directory: ({ path }) => ({ path: path ?? "/home/me", parent: null, entries: [entry("notes.txt", "/home/me/notes.txt", false, 5)] }),
    read_local_file_chunk: () => btoa("hello"),
    write_local_file_chunk: () => 0,
  });
  const local = opts.kind === "browser" ? browserFiles({ pick: async () => opts.picked ?? [] }) : localFiles(program.native);
  const view = render(<FileBrowser remote={client} remoteName="build-box" remoteAllowed={opts.allowed ?? true} local={local} />);
  const sent = (type: string) => ch.messages().filter((m) => m.type === type).map((m) => m.payload);
  const host = (message: object) => act(() => ch.receive(message));
  return { ch, client, program, view, sent, host };
}

describe("wide layout", () => {
  it("lists the host's home at once, shows roots with the logs button, and the older host's text", async () => {
    const t = setup();
    expect(t.sent("ListDirectory")).toEqual([{ path: "" }]);
    t.host({ type: "Roots", payload: { roots: [entry("Home", "/home/u", true)] } });
    t.host({ type: "DirectoryContents", payload: { path: "/home/u", parent: null, entries: [entry("<b>x</b>.txt", "/home/u/x", false, 1536)] } });
    // Remote names render as text.
    expect(screen.getByText("<b>x</b>.txt")).toBeTruthy();
    expect(screen.getByText("1.5 KB")).toBeTruthy();
    fireEvent.click(screen.getByText("Quorvane logs"));
    expect(t.sent("ListDirectory").at(-1)).toEqual({ path: "quorvane-logs:" });
    t.host({ type: "OpError", payload: { path: "quorvane-logs:", error: "Unknown path" } });
    expect(screen.getByRole("alert").textContent).toMatch(/older Quorvane/);
    t.host({ type: "OpError", payload: { path: "quorvane-logs:/x", error: "There are no Quorvane logs on this computer yet" } });
    expect(screen.getByRole("alert").textContent).toBe("There are no Quorvane logs on this computer yet");
    expect(screen.getByTestId("channel-badge").textContent).toBe("Channel open");
  });

  it("without permission nothing is listed and the pane says so", () => {
    const t = setup({ allowed: false });
    expect(t.sent("ListDirectory")).toEqual([]);
    expect(screen.getByText("The host has not allowed file transfer for this session.")).toBeTruthy();
    expect(screen.getByTestId("channel-badge").textContent).toBe("Blocked by host");
  });

  it("uploads the selected local file into the host's folder and lists it again when done", async () => {
    const t = setup();
    t.host({ type: "DirectoryContents", payload: { path: "/srv", parent: "/", entries: [] } });
    fireEvent.click(await screen.findByText("notes.txt"));
    fireEvent.click(screen.getByText("Upload →"));
    const [start] = t.sent("UploadStart");
    expect(start).toMatchObject({ remote_path: "/srv/notes.txt", file_size: 5 });
    t.host({ type: "ChunkAck", payload: { transfer_id: start.transfer_id, chunk_index: 2 ** 64 } });
    await waitFor(() => expect(t.sent("Chunk")).toHaveLength(1));
    t.host({ type: "TransferComplete", payload: { transfer_id: start.transfer_id } });
    await waitFor(() => expect(t.sent("ListDirectory").at(-1)).toEqual({ path: "/srv" }));
    await waitFor(() => expect(screen.getByText("Completed")).toBeTruthy());
  });

  it("asks before a remote delete, naming the entry and the host", async () => {
    const t = setup();
    t.host({ type: "DirectoryContents", payload: { path: "/srv", parent: "/", entries: [entry("old", "/srv/old", true)] } });
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    fireEvent.click(screen.getByText("old"));
    fireEvent.click(within(screen.getByLabelText("build-box")).getByLabelText("Delete"));
    expect(confirm).toHaveBeenCalledWith('Delete "old" on build-box?');
    expect(t.sent("DeleteEntry")).toEqual([{ path: "/srv/old" }]);
    vi.spyOn(window, "prompt").mockReturnValue("new");
    fireEvent.click(within(screen.getByLabelText("build-box")).getByLabelText("New folder"));
    expect(t.sent("CreateDirectory")).toEqual([{ path: "/srv/new" }]);
  });

  it("keeps 50 transfers, newest first, and Clear finished keeps the running ones", async () => {
    const t = setup();
    const ids: string[] = [];
    for (let i = 0; i < 51; i++) {
      t.client.download(`/f${i}`, { write: async () => {}, finish: async () => {}, abort: async () => {} }).catch(() => {});
      ids.push(t.sent("DownloadStart").at(-1)!.transfer_id);
    }
    await waitFor(() => expect(screen.getByText("Transfers (50)")).toBeTruthy());
    expect(screen.queryByText("f0")).toBeNull();
    expect(screen.getByText("f50")).toBeTruthy();
    for (const id of ids.slice(1, 50)) t.host({ type: "TransferError", payload: { transfer_id: id, error: "nope" } });
    await waitFor(() => expect(screen.getAllByText("nope")).toHaveLength(49));
    fireEvent.click(screen.getByText("Clear finished"));
    expect(screen.getByText("Transfers (1)")).toBeTruthy();
  });

  it("the browser kind sends picked files", async () => {
    const t = setup({ kind: "browser", picked: [new File(["abc"], "pic.png")] });
    expect(screen.getByText("Files never touch a server")).toBeTruthy();
    fireEvent.click(screen.getByText("Choose files to send →"));
    await waitFor(() => expect(t.sent("UploadStart")).toMatchObject([{ remote_path: "pic.png", file_size: 3 }]));
  });
});

describe("narrow layout", () => {
  it("shows the host's side alone with breadcrumb, '..', one-tap folders and the transfer drawer", async () => {
    document.documentElement.setAttribute("data-phone", "");
    const t = setup({ kind: "browser" });
    t.host({ type: "Roots", payload: { roots: [entry("Home", "/home/u", true)] } });
    t.host({ type: "DirectoryContents", payload: { path: "/home/u/docs", parent: "/home/u", entries: [entry("sub", "/home/u/docs/sub", true), entry("a.pdf", "/home/u/docs/a.pdf", false, 10)] } });
    expect(screen.queryByText("This browser")).toBeNull();
    const crumbs = within(screen.getByLabelText("breadcrumb")).getAllByRole("button").map((b) => b.textContent);
    expect(crumbs).toEqual(["build-box", "home", "u", "docs"]);
    fireEvent.click(screen.getByText("u"));
    expect(t.sent("ListDirectory").at(-1)).toEqual({ path: "/home/u" });
    t.host({ type: "DirectoryContents", payload: { path: "/home/u/docs", parent: "/home/u", entries: [entry("sub", "/home/u/docs/sub", true), entry("a.pdf", "/home/u/docs/a.pdf", false, 10)] } });
    fireEvent.click(screen.getByText(".."));
    expect(t.sent("ListDirectory").at(-1)).toEqual({ path: "/home/u" });
    t.host({ type: "DirectoryContents", payload: { path: "/home/u/docs", parent: "/home/u", entries: [entry("sub", "/home/u/docs/sub", true), entry("a.pdf", "/home/u/docs/a.pdf", false, 10)] } });
    fireEvent.click(screen.getByText("sub"));
    expect(t.sent("ListDirectory").at(-1)).toEqual({ path: "/home/u/docs/sub" });
    t.host({ type: "DirectoryContents", payload: { path: "/home/u/docs", parent: "/home/u", entries: [entry("a.pdf", "/home/u/docs/a.pdf", false, 10)] } });
    const get = screen.getByText("Get") as HTMLButtonElement;
    expect(get.disabled).toBe(true);
    fireEvent.click(screen.getByText("a.pdf"));
    expect(get.disabled).toBe(false);
    fireEvent.click(screen.getByText("a.pdf"));
    expect(get.disabled).toBe(true);
    fireEvent.click(screen.getByText("a.pdf"));
    expect(screen.getByTestId("transfer-count").textContent).toBe("0");
    fireEvent.click(get);
    // The drawer opens by itself while anything runs, counting running / all.
    await waitFor(() => expect(screen.getByTestId("transfer-count").textContent).toBe("1/1"));
    expect(screen.getByText("0% • 0 B/s")).toBeTruthy();
  });
});
