/*
 * Runs the files channel task against a temporary home tree and a scripted channel, and checks the
 * replies it sends. A test queues its messages with send, then run ends the events, drives the
 * task to completion and parses what was sent. Changes that must happen in the middle of a
 * transfer are made from the channel's on_send callback. Since a channel's events are ended by
 * run, tests that loop over cases install a new channel for each case. The last test checks the
 * base64 decoder for chunks directly.
 */
#include "tq-core/files/files_channel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "tq-base/base64.hpp"
#include "tq-core/files/downloads.hpp"
#include "tq-core/files/tests/files_fixture.hpp"
#include "tq-core/files/tests/scripted_channel.hpp"
#include "tq-core/files/uploads.hpp"

namespace tq::core::files {
namespace {

using testing::HomeTree;
using testing::Runner;
using testing::ScriptedChannel;
namespace fs = std::filesystem;
namespace m = proto::files;

std::string json(const proto::FileTransferMessage& msg) {
  return proto::file_transfer_message_to_json(msg);
}

struct FilesFixture : ::testing::Test {
  HomeTree tree;
  Runner runner;
  std::shared_ptr<ScriptedChannel> channel = std::make_shared<ScriptedChannel>();
  std::atomic<bool> authenticated{true};
  std::atomic<bool> stopping{false};
  std::atomic<bool> file_transfer{true};

  // The session reads the flags through callbacks instead of copying their values, so a test can
  // change a flag while the task is running. The callbacks capture the fixture, which outlives the
  // run.
  FilesSession session() {
    return FilesSession{[this] { return authenticated.load(); }, [this] { return stopping.load(); },
                        [this] { return file_transfer.load(); }};
  }
  FilesService service() { return FilesService{tree.platform(), runner.blocking()}; }

  void send(const proto::FileTransferMessage& msg) { channel->deliver_text(json(msg)); }
  // Delivers the script, ends the events and runs the task and every download to their end.
  std::vector<proto::FileTransferMessage> run() {
    // Ending the events first lets the task finish on its own: everything the test sent is already
    // queued, and no step waits for a reply before the next message.
    channel->end_events();
    runner.run(handle_files_channel(channel, session(), service()));
    return replies();
  }
  std::vector<proto::FileTransferMessage> replies() {
    std::vector<proto::FileTransferMessage> out;
    for (const auto& s : channel->sent) {
      auto parsed = proto::parse_file_transfer_message(s.text());
      EXPECT_TRUE(parsed) << s.text();
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }
  // Looks in the given folder only, not below it; part files are expected next to their target.
  std::vector<std::string> part_files(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().string().ends_with(".quorvane-part")) out.push_back(e.path().string());
    return out;
  }
};

// A reply of the wrong type is recorded as a failure with its JSON, and the caller gets an empty
// value instead of an exception from std::get. The value is static because the function returns a
// reference.
template <class T>
const T& as(const proto::FileTransferMessage& msg) {
  EXPECT_TRUE(std::holds_alternative<T>(msg)) << json(msg);
  static const T empty{};
  return std::holds_alternative<T>(msg) ? std::get<T>(msg) : empty;
}

// The path is empty: the gate does not echo the path of the message it refuses, as the comparison
// with the reply to "x" shows.
const m::OpError kNotAllowed{"", "File transfer is not permitted by the host"};

TEST_F(FilesFixture, GateRefusesEveryMessageUntilProvenAndPermitted) {
  struct Case {
    bool proven, permitted;
  };
  // Covers the three combinations in which at least one condition is missing. Three events go in
  // and exactly two replies come out, so the Open event gets no answer at all while the gate is
  // shut.
  for (Case c : {Case{false, true}, Case{true, false}, Case{false, false}}) {
    channel = std::make_shared<ScriptedChannel>();
    authenticated = c.proven;
    file_transfer = c.permitted;
    channel->deliver_kind(ChannelEventKind::Open);  // no Roots
    send(m::ListDirectory{""});
    send(m::DirectoryContents{"x", std::nullopt, {}});  // a host message is refused the same way
    auto out = run();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(as<m::OpError>(out[0]), kNotAllowed);
    EXPECT_EQ(as<m::OpError>(out[1]), kNotAllowed);
  }
}

TEST_F(FilesFixture, RootsOnOpenAndListingsAsTextOrBinary) {
  channel->deliver_kind(ChannelEventKind::Open);
  // Text that is not JSON, empty text, an unknown type and a valid message with trailing text.
  // None of them is answered or ends the channel, as the three replies counted below belong to the
  // later messages and the Open event.
  for (const char* junk : {"not json", "", R"({"type":"Nope","payload":{}})",
                           R"({"type":"ListDirectory","payload":{"path":""}} x)"})
    channel->deliver_text(junk);
  auto text = json(m::ListDirectory{tree.home + "/Documents"});
  channel->deliver_binary(std::vector<std::uint8_t>(text.begin(), text.end()));
  // Only the bare pseudo-root is recognised. With "/x" behind it the text is an ordinary path that
  // does not start with "/", hence the refusal below.
  send(m::ListDirectory{"quorvane-logs:/x"});
  send(m::DownloadInfo{"t", "n", 1, 1});  // a host-only message is ignored
  auto out = run();
  ASSERT_EQ(out.size(), 3u);
  auto& roots = as<m::Roots>(out[0]).roots;
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].name, "Home");
  auto& docs = as<m::DirectoryContents>(out[1]);
  EXPECT_EQ(docs.path, tree.home + "/Documents");
  EXPECT_EQ(docs.parent, tree.home);
  // AppData is listed here because the excluded names apply only directly below the home folder.
  EXPECT_EQ(docs.entries.size(), 2u);  // AppData and empty
  EXPECT_EQ(as<m::OpError>(out[2]).error, "Only absolute paths are accepted");
}

TEST_F(FilesFixture, RefusedLogsListingEchoesTheLogsFolder) {
  fs::remove_all(tree.home + "/.quorvane/logs");
  // The spaces are trimmed both when the path is resolved and when expand_logs_root makes the
  // echoed path, so the error names the real folder and not the pseudo-root.
  send(m::ListDirectory{" quorvane-logs: "});
  auto out = run();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(as<m::OpError>(out[0]),
            (m::OpError{tree.home + "/.quorvane/logs",
                        "There are no Quorvane logs on this computer yet"}));
}

TEST_F(FilesFixture, CreateAndDeleteAnswerWithTheParentListing) {
  const std::string docs = tree.home + "/Documents";
  // Puts a file into AppData so that deleting the folder fails below.
  testing::write_file(docs + "/AppData/inside", "x");
  send(m::CreateDirectory{docs + "/made"});
  send(m::CreateDirectory{docs + "/made"});  // exists
  send(m::DeleteEntry{docs + "/AppData"});   // not empty
  send(m::DeleteEntry{docs + "/made"});
  send(m::DeleteEntry{tree.home + "/todocs"});  // a link is never written through
  send(m::CreateDirectory{"quorvane-logs:"});
  auto out = run();
  ASSERT_EQ(out.size(), 6u);
  auto& made = as<m::DirectoryContents>(out[0]);
  EXPECT_EQ(made.path, docs);
  // Documents starts with AppData and empty; "made" is the third entry, and deleting it brings the
  // count back to two in the fourth reply.
  EXPECT_EQ(made.entries.size(), 3u);
  EXPECT_EQ(as<m::OpError>(out[1]), (m::OpError{docs + "/made", "File exists"}));
  EXPECT_EQ(as<m::OpError>(out[2]), (m::OpError{docs + "/AppData", "Directory not empty"}));
  EXPECT_EQ(as<m::DirectoryContents>(out[3]).entries.size(), 2u);
  EXPECT_EQ(as<m::OpError>(out[4]).error, "Links cannot be written through");
  EXPECT_EQ(as<m::OpError>(out[5]),
            (m::OpError{tree.home + "/.quorvane/logs", "The Quorvane logs folder is read-only"}));
  // The refusal must leave the link itself in place, not just its target.
  EXPECT_TRUE(fs::exists(tree.home + "/todocs"));
}

// Root reads any folder, so the refused parent listing runs as another user.
TEST_F(FilesFixture, NoReplyWhenTheParentListingIsRefused) {
  const std::string box = tree.home + "/Documents/box";
  fs::create_directory(box);
  ::chmod(tree.root.c_str(), 0755);
  ::chown(box.c_str(), 65534, 65534);
  ::chmod(box.c_str(), 0300);  // writable, not readable
  // The ids are changed in a child so that the test process keeps its own. The child leaves with
  // _exit, which skips the fixture's destructors and so leaves the tree to the parent. Exit code
  // 10 means the ids could not be changed, 20 that a reply was sent or the folder was not made.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. Mode 0300 then lets this user create an entry in the folder but not list it.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(10);
    send(m::CreateDirectory{box + "/new"});
    auto out = run();
    _exit(out.empty() && fs::is_directory(box + "/new") ? 0 : 20);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FilesFixture, CancelSetIsEmptiedPast256) {
  auto set = std::make_shared<async::Locked<std::set<std::string>>>();
  // The limit is tested before an id is added: the 257th finds 256 ids and joins them, the next
  // one finds 257, so the set is emptied and holds that id alone.
  for (int i = 1; i <= 257; ++i) record_cancel(*set, "id" + std::to_string(i));
  EXPECT_EQ(set->lock()->size(), 257u);
  record_cancel(*set, "last");
  EXPECT_EQ(*set->lock(), std::set<std::string>{"last"});
}

TEST_F(FilesFixture, StoppingEndsAtTheNextEventUnhandled) {
  // Set before the run, so the first event already meets it; the same request would otherwise be
  // answered with a listing.
  stopping = true;
  send(m::ListDirectory{""});
  EXPECT_TRUE(run().empty());
}

// --- Uploads ---

std::string b64(std::string_view s) { return base::base64_encode(s); }

TEST_F(FilesFixture, UploadsAndTheirOutcomes) {
  const std::string docs = tree.home + "/Documents";
  testing::write_file(docs + "/old.txt", "old contents");
  testing::write_file(docs + "/keep.txt", "old contents");
  // Together 20000 bytes, the size announced in the two-chunk case. 12288 bytes is also the full
  // chunk size that the download tests expect.
  const std::string a(12288, 'a'), b(7712, 'b');
  struct Case {
    const char* name;
    std::string target;
    std::uint64_t size;
    std::vector<m::Chunk> chunks;  // transfer_id filled in
    std::vector<std::string> replies;
    std::optional<std::string> contents;  // of the target afterwards; none: absent
  };
  // The reply to an accepted UploadStart. The index is 2^64-1, the largest 64-bit value, which
  // wraps to 0 when one is added, the index of the first chunk.
  const std::string ack = "ChunkAck:18446744073709551615";
  // An empty upload completes at its start without an acknowledgement. In the overrun case 4 bytes
  // meet an announced 3, and the second chunk gets no reply because the upload is already gone.
  // The short case sends 5 of 10 bytes in a chunk marked as the last, 0 of 1. The out-of-order
  // case repeats index 0 when 1 is due. In the final case 3 bytes fill the announced size at index
  // 0 of 9, so the upload completes there and the next chunk goes unanswered.
  const Case cases[] = {
      {"empty file replaces a file", docs + "/old.txt", 0, {}, {"TransferComplete"}, ""},
      {"two chunks",
       docs + "/two.bin",
       20000,
       {{"", 0, 2, b64(a)}, {"", 1, 2, b64(b)}},
       {ack, "ChunkAck:0", "TransferComplete"},
       a + b},
      {"more than announced",
       docs + "/over.bin",
       3,
       {{"", 0, 2, b64("abcd")}, {"", 1, 2, b64("x")}},
       {ack, "TransferError:More data than announced"},
       std::nullopt},
      {"short last chunk leaves the old file",
       docs + "/keep.txt",
       10,
       {{"", 0, 1, b64("short")}},
       {ack, "TransferError:Less data than announced"},
       "old contents"},
      {"chunk out of order",
       docs + "/order.bin",
       10,
       {{"", 0, 3, b64("abc")}, {"", 0, 3, b64("abc")}},
       {ack, "ChunkAck:0", "TransferError:Chunk out of order"},
       std::nullopt},
      {"line break in the data",
       docs + "/nl.bin",
       10,
       {{"", 0, 1, "YWJj\nZA=="}},
       {ack, "TransferError:Invalid chunk encoding: Invalid symbol 10, offset 4."},
       std::nullopt},
      {"missing padding",
       docs + "/pad.bin",
       10,
       {{"", 0, 1, "YWJjZA"}},
       {ack, "TransferError:Invalid chunk encoding: Invalid padding"},
       std::nullopt},
      {"a folder at the target",
       docs + "/AppData",
       1,
       {},
       {"TransferError:A folder with that name exists"},
       std::nullopt},
      {"into the logs folder",
       "quorvane-logs:",
       1,
       {},
       {"TransferError:The Quorvane logs folder is read-only"},
       std::nullopt},
      {"full before the last index",
       docs + "/early.bin",
       3,
       {{"", 0, 9, b64("abc")}, {"", 1, 9, b64("d")}},
       {ack, "TransferComplete"},
       "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel = std::make_shared<ScriptedChannel>();
    send(m::UploadStart{"u", c.target, c.size});
    for (auto ch : c.chunks) {
      ch.transfer_id = "u";
      send(ch);
    }
    std::vector<std::string> got;
    for (const auto& r : run()) {
      if (auto* k = std::get_if<m::ChunkAck>(&r))
        got.push_back("ChunkAck:" + std::to_string(k->chunk_index));
      else if (std::holds_alternative<m::TransferComplete>(r))
        got.push_back("TransferComplete");
      else if (auto* e = std::get_if<m::TransferError>(&r))
        got.push_back("TransferError:" + e->error);
      else
        got.push_back(json(r));
    }
    EXPECT_EQ(got, c.replies);
    // The pseudo-root is not a path on disk, so there is no target to look at afterwards.
    const std::string target = c.target.starts_with("/") ? c.target : "";
    if (c.contents) {
      EXPECT_EQ(testing::read_file(target), *c.contents);
    } else if (!target.empty() && !fs::is_directory(target)) {
      EXPECT_FALSE(fs::exists(target));
    }
    // Holds for completed and failed uploads alike.
    EXPECT_TRUE(part_files(docs).empty());
  }
}

TEST_F(FilesFixture, FifthUploadRefusedAndCancelOrChannelEndDropsPartFiles) {
  const std::string docs = tree.home + "/Documents";
  testing::write_file(docs + "/keep.txt", "keep");
  for (int i = 0; i < 4; ++i)
    send(m::UploadStart{"u" + std::to_string(i), docs + "/f" + std::to_string(i), 5});
  // The four uploads above are still open, so this one exceeds the limit; the cancel of u0 comes
  // later in the script.
  send(m::UploadStart{"u9", docs + "/f9", 5});
  send(m::Chunk{"u0", 0, 2, b64("ab")});
  send(m::Cancel{"u0"});
  send(m::Chunk{"u0", 1, 2, b64("cde")});             // no longer open: nothing back
  send(m::UploadStart{"u1", docs + "/keep.txt", 4});  // replaces u1's record and part file
  channel->on_send = [&](const testing::SentMessage&) {};
  std::size_t parts_before_end = 0;
  // Runs for both acknowledgements that name u1. The second overwrites the count of the first, so
  // what remains is the number of part files after u1 was started again.
  channel->on_send = [&](const testing::SentMessage& s) {
    if (s.text().find("\"u1\"") != std::string::npos) parts_before_end = part_files(docs).size();
  };
  auto out = run();
  // Four start acknowledgements, the refusal of u9, the acknowledgement of u0's chunk, and the
  // start of the new u1. The cancel and the late chunk add nothing.
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(as<m::TransferError>(out[4]), (m::TransferError{"u9", "Too many uploads at once"}));
  EXPECT_EQ(as<m::ChunkAck>(out[5]).chunk_index, 0u);
  EXPECT_EQ(parts_before_end, 3u);  // u1 (new), u2, u3
  EXPECT_TRUE(part_files(docs).empty());
  EXPECT_EQ(testing::read_file(docs + "/keep.txt"), "keep");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(docs + "/f" + std::to_string(i)));
}

TEST_F(FilesFixture, PartFileNeverFollowsALinkAndOldTargetStaysUntilComplete) {
  const std::string docs = tree.home + "/Documents";
  testing::write_file(docs + "/t.txt", "before");
  // A link planted at the old fixed part name would have steered the write outside.
  fs::create_symlink(tree.outside + "/secret.txt", docs + "/t.txt.quorvane-part");
  send(m::UploadStart{"u", docs + "/t.txt", 5});
  send(m::Chunk{"u", 0, 2, b64("aft")});
  std::string during;
  channel->on_send = [&](const testing::SentMessage& s) {
    // Matches the acknowledgement of the first chunk, not that of the start, whose index begins
    // with 1. At that moment 3 of the 5 bytes have arrived, and the target must still hold its old
    // text.
    if (s.text().find("\"chunk_index\":0") != std::string::npos)
      during = testing::read_file(docs + "/t.txt");
  };
  send(m::Chunk{"u", 1, 2, b64("er")});
  auto out = run();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<m::TransferComplete>(out[2])) << json(out[2]);
  EXPECT_EQ(during, "before");
  EXPECT_EQ(testing::read_file(docs + "/t.txt"), "after");
  EXPECT_EQ(testing::read_file(tree.outside + "/secret.txt"), "secret");
}

// --- Downloads ---

struct DownloadOutcome {
  std::optional<m::DownloadInfo> info;
  std::string data;
  std::vector<std::uint64_t> indexes;
  // Stays empty when neither final message could be sent, which the closed-channel case relies on.
  std::string end;  // "complete" or the error
};

// Data and indexes are kept in order of arrival, without sorting by index.
DownloadOutcome outcome_of(const std::vector<proto::FileTransferMessage>& out) {
  DownloadOutcome o;
  for (const auto& r : out) {
    if (auto* i = std::get_if<m::DownloadInfo>(&r)) o.info = *i;
    if (auto* c = std::get_if<m::Chunk>(&r)) {
      auto bytes = base::base64_decode(c->data_base64);
      o.data.append(bytes->begin(), bytes->end());
      o.indexes.push_back(c->chunk_index);
    }
    if (std::holds_alternative<m::TransferComplete>(r)) o.end = "complete";
    if (auto* e = std::get_if<m::TransferError>(&r)) o.end = e->error;
  }
  return o;
}

TEST_F(FilesFixture, DownloadsBySize) {
  struct Case {
    std::size_t size;
    std::uint64_t chunks;
  };
  // The count is the size divided by 12288, rounded up, but at least 1: an empty file still sends
  // one empty chunk. 40000 bytes make three full chunks, 36864 bytes, and one of 3136.
  for (Case c : {Case{0, 1}, Case{12288, 1}, Case{12289, 2}, Case{40000, 4}}) {
    SCOPED_TRACE(c.size);
    channel = std::make_shared<ScriptedChannel>();
    std::string content(c.size, '\0');
    // Steps through all 256 byte values, so zero bytes and bytes above 127 pass through the
    // encoding too.
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7);
    testing::write_file(tree.home + "/d.bin", content);
    send(m::DownloadStart{"d", tree.home + "/d.bin"});
    auto o = outcome_of(run());
    ASSERT_TRUE(o.info);
    EXPECT_EQ(*o.info, (m::DownloadInfo{"d", "d.bin", c.size, c.chunks}));
    EXPECT_EQ(o.indexes.size(), c.chunks);
    EXPECT_EQ(o.indexes.back(), c.chunks - 1);
    EXPECT_EQ(o.data, content);
    EXPECT_EQ(o.end, "complete");
  }
}

TEST_F(FilesFixture, DownloadFailures) {
  ASSERT_EQ(::mkfifo((tree.home + "/pipe").c_str(), 0644), 0);
  testing::write_file(tree.home + "/AppData/x", "x");
  struct Case {
    std::string path;
    std::string end;
    bool info;
  };
  // A pipe opened for reading in the usual blocking way waits for a writer, so the first case also
  // shows that the download does not hang. The last path passes the policy, which accepts a
  // missing name for reading, and fails only at the open.
  const Case cases[] = {
      {tree.home + "/pipe", "Only regular files can be downloaded", false},
      {tree.home + "/Documents", "Only regular files can be downloaded", false},
      {tree.home + "/AppData/x", "The AppData folder is not shared", false},
      {tree.home + "/nothing", "Cannot open " + tree.home + "/nothing: No such file or directory",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    channel = std::make_shared<ScriptedChannel>();
    send(m::DownloadStart{"d", c.path});
    auto o = outcome_of(run());
    EXPECT_EQ(o.info.has_value(), c.info);
    EXPECT_EQ(o.end, c.end);
  }
}

TEST_F(FilesFixture, DownloadStopsOnCancelClosedChannelChangedFileOrWithdrawnRight) {
  const std::string file = tree.home + "/big.bin";
  enum Twist { kCancel, kClose, kShrink, kGrow, kWithdraw };
  struct Case {
    Twist twist;
    std::string end;
    std::size_t chunks;
  };
  // The file fills three chunks. The cancel is queued right behind the start and takes effect
  // before any chunk. Cut to 12293 bytes after the first chunk, the file yields a second one of 5
  // bytes and then falls short of the announced size. Grown to five chunks, it is still sent only
  // up to the announced three. The withdrawn right is noticed after the first chunk, so it is not
  // checked at the start alone.
  const Case cases[] = {
      {kCancel, "cancelled", 0},
      {kClose, "", 1},  // the TransferError cannot be sent either
      {kShrink, "The file changed during the download", 2},
      {kGrow, "complete", 3},
      {kWithdraw, "File transfer is not permitted by the host", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.twist);
    channel = std::make_shared<ScriptedChannel>();
    // Restored for each case, since the withdrawal case leaves it false.
    file_transfer = true;
    testing::write_file(file, std::string(3 * 12288, 'z'));
    send(m::DownloadStart{"d", file});
    if (c.twist == kCancel) send(m::Cancel{"d"});
    channel->on_send = [&, twist = c.twist](const testing::SentMessage& s) {
      const bool first_chunk = s.text().find("\"chunk_index\":0") != std::string::npos;
      if (twist == kClose && first_chunk) channel->fail_sends_after = channel->sent.size();
      if (twist == kShrink && first_chunk) ::truncate(file.c_str(), 12288 + 5);
      if (twist == kGrow && first_chunk) testing::write_file(file, std::string(5 * 12288, 'z'));
      if (twist == kWithdraw && first_chunk) file_transfer = false;
    };
    auto o = outcome_of(run());
    EXPECT_EQ(o.end, c.end);
    EXPECT_EQ(o.indexes.size(), c.chunks);
  }
}

TEST(ChunkBase64, RefusalTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // Symbols are reported by their decimal ASCII code and offset from 0. One symbol beyond a group
  // of four carries 6 bits, less than a byte, so lengths 1 and 5 are invalid, while "YQ" has
  // enough bits and lacks only its padding. In "YR==" the R stands for 17, binary 010001, and its
  // low four bits belong to no byte and must be zero; Q, 010000, passes. In "YWJ=" the J is
  // 001001, where the low two bits must be zero.
  const Case cases[] = {
      {"", ""},
      {"YWJj", ""},
      {"YQ==", ""},
      {"YWI=", ""},
      {"YQ", "Invalid padding"},
      {"Y", "Invalid input length: 1"},
      {"YWJjZ", "Invalid input length: 5"},
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"YWJ=", "Invalid last symbol 74, offset 2."},
      {"YW J", "Invalid symbol 32, offset 2."},
      {"Y=Jj", "Invalid symbol 61, offset 1."},
      {"YWJj====", "Invalid symbol 61, offset 4."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_chunk_base64(c.text);
    EXPECT_EQ(r ? "" : r.error().message, c.error);
  }
}

}  // namespace
}  // namespace tq::core::files
