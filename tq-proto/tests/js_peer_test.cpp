// Our texts against the JavaScript end that the web viewer is: what we write must parse there
// to the same values, and what it writes must read here.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/subprocess.hpp"
#include "tq-proto/control.hpp"
#include "tq-proto/files.hpp"
#include "tq-proto/input.hpp"

namespace tq::proto {
namespace {

// Writes one text per line to a temporary file, runs the node script on it and splits what it
// prints into lines. A text must not hold a raw newline, or it would count as two; JSON escapes
// newlines inside strings, so our messages qualify. If the run gives no output the result is
// empty, and the caller has to check for that.
std::vector<std::string> run_peer(const std::vector<std::string>& lines) {
  test::TempDir dir;
  const std::string path = dir.path() + "/in.jsonl";
  {
    // The inner scope closes the stream, and so flushes it, before node opens the file. Binary
    // mode keeps the line end a single byte on platforms that would translate it.
    std::ofstream out(path, std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
  }
  auto output =
      test::run_and_capture({"node", test::source_dir() + "/tq-proto/tests/js_peer.mjs", path});
  std::vector<std::string> result;
  if (!output) return result;
  std::istringstream in(*output);
  for (std::string l; std::getline(in, l);) result.push_back(l);
  return result;
}

bool have_node() { return test::run_and_capture({"node", "--version"}).has_value(); }

StreamStats stats() {
  StreamStats s;
  s.fps = 29.97f;
  s.latency_ms = 12;
  s.bitrate_kbps = 8000;
  s.packet_loss_percent = 0.1f;
  s.receiver_jitter_ms = 3.3333333f;
  s.lossless_coverage_percent = 1e-7f;
  s.rate_reason = RateReason::kRecovery;
  s.encoder_name = "enc \"x\"\n\x01";
  return s;
}

TEST(JavaScriptPeer, ReadsWhatWeWriteAndWritesWhatWeRead) {
  if (!have_node()) GTEST_SKIP() << "node is not installed (scripts/setup installs nodejs)";
  // Whole floats such as 1.0 return from JavaScript as 1, so the reader has to accept integer
  // literals in float fields. U+2028 is a line separator in Unicode, but getline splits at the
  // newline byte only, so that text stays on one line.
  const std::vector<ControlMessage> control = {
      control::Hello{"h\xc3\xa9",
                     "linux",
                     {MonitorInfo{1, "DP-1", 2560, 1440, 1.0, true}},
                     {WindowInfo{9, "t\t\"\\", "a", 1, 2}},
                     1,
                     std::nullopt,
                     SessionPermissions{true, true, false, false, true},
                     1920,
                     1080},
      control::Stats{stats()},
      control::CursorState{true, false, 0.123456789012345678, 1e-300, false},
      control::CursorShape{1, "text", CursorImage{"AA==", 1, 1, 0, 0, 1.25f}},
      control::AuthResult{false, std::string("no\u2028")},
  };
  const std::vector<FileTransferMessage> files = {
      files::DirectoryContents{
          "C:\\",
          std::nullopt,
          {FileEntry{"a", "C:\\a", 18446744073709551615u, false, 86400, true}}},
  };
  std::vector<std::string> lines;
  for (const auto& m : control) lines.push_back(control_message_to_json(m).value());
  for (const auto& m : files) lines.push_back(file_transfer_message_to_json(m));
  const auto out = run_peer(lines);
  // The output is five control texts, one file text, a separator line and then the viewer's own
  // lines. The echoes keep the input order, so out[i] answers lines[i] and the separator sits at
  // index 6.
  ASSERT_GE(out.size(), lines.size() + 1) << "node produced no output";

  // Each text came back re-serialised by JavaScript; it must read to the same message.
  for (size_t i = 0; i < control.size(); ++i) {
    auto back = parse_control_message(out[i]);
    ASSERT_TRUE(back.has_value()) << out[i] << ": " << back.error().describe();
    EXPECT_EQ(*back, control[i]) << out[i];
  }
  // JavaScript numbers hold 53 bits: the largest u64 comes back rounded, which we refuse
  // rather than truncate.
  EXPECT_FALSE(parse_file_transfer_message(out[control.size()]).has_value()) << out[control.size()];
  ASSERT_EQ(out[lines.size()], "--- viewer");

  std::vector<std::string> viewer(out.begin() + static_cast<std::ptrdiff_t>(lines.size()) + 1,
                                  out.end());
  // The fixed indexes below rely on this count: 0 to 5 are control messages, 6 to 10 input events
  // and 11 a file transfer message.
  ASSERT_EQ(viewer.size(), 12u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(parse_control_message(viewer[i]).has_value()) << viewer[i];
  }
  EXPECT_EQ(std::get<control::ViewerResolution>(parse_control_message(viewer[4]).value()).dpr,
            1.21);
  auto move = parse_input_event(viewer[6]);
  ASSERT_TRUE(move.has_value()) << viewer[6];
  // Exact equality works here: 0.1 + 0.2 is 0.30000000000000004, and those digits read back to the
  // very same double.
  EXPECT_EQ(std::get<input::MouseMove>(*move).x, 0.1 + 0.2);
  EXPECT_EQ(std::get<input::MouseMove>(*move).y, 1.0 / 3);
  auto down = parse_input_event(viewer[7]);
  ASSERT_TRUE(down.has_value()) << viewer[7];
  EXPECT_EQ(std::get<input::MouseDown>(*down).button, MouseButton::middle());
  EXPECT_EQ(std::get<input::MouseDown>(*down).x, 1e-7);
  EXPECT_TRUE(parse_input_event(viewer[8]).has_value()) << viewer[8];
  auto key = parse_input_event(viewer[9]);
  ASSERT_TRUE(key.has_value()) << viewer[9];
  EXPECT_EQ(std::get<input::KeyDown>(*key).key, "\xc3\xa9");
  EXPECT_TRUE(std::get<input::KeyDown>(*key).modifiers.ctrl);
  auto paste = parse_input_event(viewer[10]);
  ASSERT_TRUE(paste.has_value()) << viewer[10];
  EXPECT_EQ(std::get<input::ClipboardPaste>(*paste).text,
            "tab\there\x01 \"quoted\" \\ \xf0\x9f\x98\x80");
  // Escapes and shortest numbers: what JavaScript writes, we write byte for byte.
  EXPECT_EQ(input_event_to_json(*paste), viewer[10]);
  // Byte equality holds for fractions like these; a whole float would differ, as we write 1.0
  // where JavaScript writes 1.
  EXPECT_EQ(input_event_to_json(*move), viewer[6]);
  EXPECT_EQ(input_event_to_json(*key), viewer[9]);
  auto chunk = parse_file_transfer_message(viewer[11]);
  ASSERT_TRUE(chunk.has_value()) << viewer[11];
  // This is 2^53 - 1, the largest integer JavaScript treats as exact, so it has to pass where the
  // larger size above was refused.
  EXPECT_EQ(std::get<files::Chunk>(*chunk).chunk_index, 9007199254740991u);
}

}  // namespace
}  // namespace tq::proto
