"""The file service end to end: `files_scenarios.py <group>` runs a viewer (aiortc or headless
Chromium) through the host program's embedded signaling server into a real host session, with
HOME pointed at a tree of the test's own, inside run_in_netns.sh's namespace. Prints PASS or
FAIL per check; exits 1 on any failure.
"""
import asyncio
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import files_viewer  # noqa: E402  (puts the session tests' folder on the path)
import common  # noqa: E402
import harness  # noqa: E402
from common import check  # noqa: E402
from files_viewer import CHUNK, FilesViewer, sha256_of, write_random  # noqa: E402
from harness import DEVICE_ID, PIN, SIGNAL_URL  # noqa: E402

NOT_PERMITTED = "File transfer is not permitted by the host"
ROOTS_ONLY = "Only the home folder and external drives are shared"
HIDDEN = "Hidden files and folders are not shared"
MIB = 1 << 20
# The size of the file sent each way, in MiB (CTest passes its own).
SIZE_MIB = int(os.environ.get("TQ_FILES_E2E_MIB", "256"))


async def desk_with_tree():
    desk = harness.Desk(common.TOOLS)
    await desk.start_xvfb()
    # Without the unattended password a PIN is asked about, so the test grants the rights.
    await desk.start_host(unattended=False)
    home = desk.dir
    os.makedirs(f"{home}/Documents/sub")
    with open(f"{home}/Documents/note.txt", "w") as f:
        f.write("hello\n")
    os.makedirs(f"{home}/.ssh")
    with open(f"{home}/.ssh/id_test", "w") as f:
        f.write("private\n")
    desk.outside = tempfile.mkdtemp(prefix="tq-files-outside-")
    with open(f"{desk.outside}/secret.txt", "w") as f:
        f.write("outside\n")
    os.symlink(desk.outside, f"{home}/out")
    os.symlink(f"{home}/.ssh", f"{home}/todot")
    return desk


async def admitted_files(desk, peer, rights="file_transfer"):
    """A viewer that proved the PIN, granted `rights`, with its first Roots."""
    v = FilesViewer(SIGNAL_URL, DEVICE_ID, auth_kind="pin", secret=PIN, peer=peer)
    mark = len(desk.host.lines)
    await v.connect()
    m = await desk.host.wait_line(r"^host://incoming (viewer-\d+):", start=mark)
    v.host_viewer_id = m.group(1)
    desk.host.write(f"accept {m.group(1)} {rights}\n")
    await v.wait_signal("ConnectionResponse")
    check(f"{peer}: proved the PIN", await v.proved(), v.auth_error)
    await v.wait_channel("files")
    return v


def names(listing):
    return sorted(e["name"] for e in listing["payload"]["entries"])


async def browse(v, desk, peer):
    home = desk.dir
    roots = (await v.wait_files(("Roots",)))["payload"]["roots"]
    check(f"{peer}: Roots holds the home folder", any(r["path"] == home and r["is_dir"]
                                                      for r in roots), roots)
    listing = await v.request("ListDirectory", path=home)
    got = names(listing)
    # Links out of the roots and to dot-folders are left out, as are dot-entries.
    check(f"{peer}: the home listing shows what is shared and nothing else",
          "Documents" in got and not {"out", "todot", ".ssh"} & set(got), got)
    docs = await v.request("ListDirectory", path=f"{home}/Documents")
    check(f"{peer}: a folder's listing and its parent",
          docs["type"] == "DirectoryContents" and names(docs) == ["note.txt", "sub"] and
          docs["payload"]["parent"] == home, docs)

    made = await v.request("CreateDirectory", path=f"{home}/Documents/made")
    check(f"{peer}: CreateDirectory answers with the parent's listing",
          made["type"] == "DirectoryContents" and "made" in names(made) and
          os.path.isdir(f"{home}/Documents/made"), made)
    again = await v.request("CreateDirectory", path=f"{home}/Documents/made")
    check(f"{peer}: creating an existing folder is an OpError",
          again["type"] == "OpError" and again["payload"]["error"], again)
    gone = await v.request("DeleteEntry", path=f"{home}/Documents/made")
    check(f"{peer}: DeleteEntry answers with the parent's listing",
          gone["type"] == "DirectoryContents" and "made" not in names(gone) and
          not os.path.exists(f"{home}/Documents/made"), gone)

    refusals = [
        ("ListDirectory", {"path": f"{home}/out"}, ROOTS_ONLY),
        ("ListDirectory", {"path": f"{home}/todot"}, HIDDEN),
        ("ListDirectory", {"path": f"{home}/.ssh"}, HIDDEN),
        ("ListDirectory", {"path": f"{home}/Documents/../.ssh"}, "Paths may not contain '..'"),
        ("ListDirectory", {"path": desk.outside}, ROOTS_ONLY),
        ("ListDirectory", {"path": "Documents"}, "Only absolute paths are accepted"),
        ("CreateDirectory", {"path": f"{home}/out/new"}, ROOTS_ONLY),
        ("DeleteEntry", {"path": f"{home}/todot/id_test"}, HIDDEN),
    ]
    for kind, payload, text in refusals:
        r = await v.request(kind, **payload)
        check(f"{peer}: {kind} {payload['path']!r} refused with its text",
              r["type"] == "OpError" and r["payload"]["error"] == text, r)
    check(f"{peer}: nothing outside was touched",
          os.listdir(desk.outside) == ["secret.txt"] and os.path.exists(f"{home}/.ssh/id_test"))

    # Transfers refused by the policy, with the same texts.
    for i, (path, text) in enumerate([(f"{home}/out/secret.txt", ROOTS_ONLY),
                                      (f"{home}/.ssh/id_test", HIDDEN),
                                      (f"{home}/Documents/../out/secret.txt",
                                       "Paths may not contain '..'"),
                                      (f"{desk.outside}/secret.txt", ROOTS_ONLY),
                                      (f"{home}/Documents", "Only regular files can be downloaded")]):
        tr = v.download(f"refused-{i}", path)
        await v.wait_transfer(tr, lambda t: t.ended)
        check(f"{peer}: download of {path!r} refused: {text}",
              tr.error == text and tr.chunks == 0, tr.summary())
    up = os.path.join(desk.dir, "small.up")
    write_random(up, 5000)
    for i, (path, text) in enumerate([(f"{home}/out/dropped.txt", ROOTS_ONLY),
                                      (f"{home}/.ssh/authorized_keys", HIDDEN),
                                      (f"{home}/Documents/sub", "A folder with that name exists")]):
        tr = await v.upload(f"up-refused-{i}", path, up)
        check(f"{peer}: upload to {path!r} refused: {text}", tr.error == text, tr.summary())
    check(f"{peer}: no file was written outside or into the dot-folder",
          os.listdir(desk.outside) == ["secret.txt"] and
          sorted(os.listdir(f"{home}/.ssh")) == ["id_test"])


async def big_transfers(v, desk, peer):
    home = desk.dir
    big = f"{home}/Documents/big.bin"
    write_random(big, SIZE_MIB * MIB + 1234)
    want = sha256_of(big)
    tr = v.download("down-big", big)
    await v.wait_transfer(tr, lambda t: t.ended, timeout=900)
    total = (SIZE_MIB * MIB + 1234 + 12287) // 12288
    check(f"{peer}: {SIZE_MIB} MiB download complete, SHA-256 matches",
          tr.complete and tr.sha.hexdigest() == want and tr.received == SIZE_MIB * MIB + 1234,
          tr.summary())
    check(f"{peer}: DownloadInfo announced it, chunks numbered in order",
          tr.info and tr.info["file_size"] == SIZE_MIB * MIB + 1234 and
          tr.info["total_chunks"] == total and tr.info["file_name"] == "big.bin" and
          tr.indexes_in_order and tr.chunks == total, (tr.info, tr.summary()))

    target = f"{home}/Documents/uploaded.bin"
    tr = await v.upload("up-big", target, big)
    check(f"{peer}: {SIZE_MIB} MiB upload complete, SHA-256 on disk matches",
          tr.complete and os.path.exists(target) and sha256_of(target) == want, tr.summary())
    check(f"{peer}: a ChunkAck for every chunk but the last, in order",
          tr.acks == total - 1 and tr.acks_in_order, tr.summary())
    check(f"{peer}: no part file left", not [n for n in os.listdir(f"{home}/Documents")
                                              if n.endswith(".quorvane-part")],
          os.listdir(f"{home}/Documents"))
    os.remove(target)


async def upload_limit(v, desk, peer):
    home = desk.dir
    for i in range(4):
        v.send_files({"type": "UploadStart", "payload": {
            "transfer_id": f"open-{i}", "remote_path": f"{home}/Documents/open-{i}.bin",
            "file_size": 100}})
    fifth = await v.upload("open-4", f"{home}/Documents/open-4.bin", f"{home}/Documents/note.txt")
    check(f"{peer}: a fifth upload is refused", fifth.error == "Too many uploads at once",
          fifth.summary())
    for i in range(4):
        v.send_files({"type": "Cancel", "payload": {"transfer_id": f"open-{i}"}})
    # The cancels leave nothing behind; the next request is answered once they are handled.
    listing = await v.request("ListDirectory", path=f"{home}/Documents")
    check(f"{peer}: cancelled uploads leave no part files and no targets",
          not [n for n in names(listing) if n.startswith("open-")] and
          not [n for n in os.listdir(f"{home}/Documents") if n.startswith("open-")],
          os.listdir(f"{home}/Documents"))


async def withdrawn(v, desk, peer):
    """The right taken back: the running download ends at its next chunk, requests are gated."""
    big = f"{desk.dir}/Documents/big.bin"
    tr = v.download("down-withdrawn", big)
    await v.wait_transfer(tr, lambda t: t.chunks >= 20 or t.ended)
    desk.host.write(f"permissions {v.host_viewer_id} none\n")
    await v.wait_transfer(tr, lambda t: t.ended, timeout=300)
    check(f"{peer}: withdrawing the right ends the download with its text",
          tr.error == NOT_PERMITTED and not tr.complete, tr.summary())
    r = await v.request("ListDirectory", path=desk.dir)
    check(f"{peer}: after withdrawal requests get the gate's OpError",
          r["type"] == "OpError" and r["payload"] == {"path": "", "error": NOT_PERMITTED}, r)


async def cut_short(desk, peer):
    """A viewer that goes away mid-upload leaves no target and no part file; one that goes away
    mid-download ends the host's download with its WARN line and no completion."""
    home = desk.dir
    v = await admitted_files(desk, peer)
    target = f"{home}/Documents/cut.bin"
    tr = await v.upload("up-cut", target, f"{home}/Documents/big.bin", stop_after=200)
    part = [n for n in os.listdir(f"{home}/Documents") if n.endswith(".quorvane-part")]
    check(f"{peer}: a part file stands while the upload runs, not the target",
          len(part) == 1 and not os.path.exists(target), os.listdir(f"{home}/Documents"))
    await v.close()
    await common.ended_on_host(desk, v)

    async def cleaned():
        while [n for n in os.listdir(f"{home}/Documents") if n.endswith(".quorvane-part")]:
            await asyncio.sleep(0.1)
    try:
        await asyncio.wait_for(cleaned(), 60)
    except asyncio.TimeoutError:
        pass
    check(f"{peer}: a viewer gone mid-upload leaves neither target nor part file",
          not os.path.exists(target) and not [n for n in os.listdir(f"{home}/Documents")
                                              if n.endswith(".quorvane-part")],
          os.listdir(f"{home}/Documents"))

    v = await admitted_files(desk, peer)
    tr = v.download("down-cut", f"{home}/Documents/big.bin")
    await v.wait_transfer(tr, lambda t: t.chunks >= 20 or t.ended)
    await v.close()
    await common.ended_on_host(desk, v)

    # The host logs to its standard output.
    try:
        await desk.host.wait_line(r"Download down-cut failed: ", timeout=60)
    except AssertionError:
        pass
    check(f"{peer}: a download cut mid-file ends with its WARN line on the host",
          bool(desk.host.matching(r"WARN.*Download down-cut failed: |Download down-cut failed: "))
          and not tr.complete and not desk.host.matching(r"down-cut.*complete"),
          desk.host.matching("down-cut"))


async def ungated(desk, peer):
    """Without the right: no Roots on the open channel, every request gets the gate's reply."""
    v = await admitted_files(desk, peer, rights="keyboard_mouse")
    r = await v.request("ListDirectory", path=desk.dir)
    check(f"{peer}: without file_transfer the gate answers",
          r["type"] == "OpError" and r["payload"] == {"path": "", "error": NOT_PERMITTED} and
          not [m for m in v.files if m["type"] == "Roots"], v.files)
    await v.close()
    await common.ended_on_host(desk, v)


async def in_page(desk):
    """Whole transfers run inside the Chromium viewer's page, as bench/files runs them: a
    download checked there byte for byte, beside one against an expectation with one byte
    changed and a request answered meanwhile; an upload checked on disk; and refusals."""
    home = desk.dir
    v = await admitted_files(desk, "chromium")
    size = 4 * MIB + 1234
    source = f"{home}/Documents/pattern.bin"
    block = write_random(source, size)
    total = (size + CHUNK - 1) // CHUNK
    changed = bytearray(block)
    changed[50000] ^= 0x5A
    good, bad, listing = await asyncio.gather(
        v.download_in_page("page-down", source, block, size),
        v.download_in_page("page-down-changed", source, bytes(changed), size),
        v.request("ListDirectory", path=f"{home}/Documents"))
    check("in page: a download comes out intact, every chunk announced and in order",
          good["complete"] and good["intact"] and good["received"] == size and
          good["chunks"] == total and good["indexes_in_order"] and
          good["info"]["total_chunks"] == total and good["info"]["file_size"] == size, good)
    check("in page: a byte unlike the expectation is found in its chunk",
          bad["complete"] and not bad["intact"] and bad["mismatch_at"] == 50000 // CHUNK, bad)
    check("in page: other replies on the channel still reach the viewer meanwhile",
          listing["type"] == "DirectoryContents" and "pattern.bin" in names(listing), listing)

    target = f"{home}/Documents/pattern.up"
    up = await v.upload_in_page("page-up", target, block, size)
    check("in page: an upload writes the same file, every chunk but the last acknowledged",
          up["complete"] and up["start_acked"] and up["sent"] == total and
          up["acks"] == total - 1 and up["acks_in_order"] and os.path.exists(target) and
          sha256_of(target) == sha256_of(source), up)

    for name, run_it, text in [
            ("download", lambda: v.download_in_page("page-refused", f"{home}/.ssh/id_test",
                                                    block, 8), HIDDEN),
            ("upload", lambda: v.upload_in_page("page-refused-up", f"{home}/Documents/sub",
                                                block, 8), "A folder with that name exists")]:
        r = await run_it()
        check(f"in page: a refused {name} ends with the host's text and no chunk",
              r["error"] == text and not r["complete"] and not r.get("chunks") and
              not r.get("sent"), r)
    await v.close()


async def run(peer):
    desk = await desk_with_tree()
    try:
        await ungated(desk, peer)
        v = await admitted_files(desk, peer)
        await browse(v, desk, peer)
        await big_transfers(v, desk, peer)
        await upload_limit(v, desk, peer)
        await withdrawn(v, desk, peer)
        await v.close()
        await common.ended_on_host(desk, v)
        await cut_short(desk, peer)
    finally:
        shutil.rmtree(getattr(desk, "outside", "/nonexistent"), ignore_errors=True)
        await desk.stop()


async def run_in_page():
    desk = await desk_with_tree()
    try:
        await in_page(desk)
    finally:
        shutil.rmtree(getattr(desk, "outside", "/nonexistent"), ignore_errors=True)
        await desk.stop()


GROUPS = {"aiortc": lambda: run("aiortc"), "chromium": lambda: run("chromium"),
          "chromium_in_page": run_in_page}


if __name__ == "__main__":
    # 45 s inside the CTest timeouts (1200 s, 300 s for the transfers in the page).
    common.run_groups(GROUPS, {"host": common.TOOLS["host"]}, 1155, {"chromium_in_page": 255})
