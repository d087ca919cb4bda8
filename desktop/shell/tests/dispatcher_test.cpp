/*
 * Checks how commands are found by name, how bad arguments are refused and when answers arrive,
 * all through the Shell fixture. Every test starts from a new Shell, so no state passes from one
 * to the next. A call's outcome is folded into one string, either the error text or "(ok) " and
 * the JSON, which lets a single comparison cover success and failure. The texts are compared
 * whole, so a change of wording fails here too.
 */
#include "desktop/shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/tests/shell_fixture.hpp"

namespace desktop {
namespace {
using namespace desktop::testing;

// A repeated name adds nothing to the set, so 39 counts distinct names. The near misses differ by
// a trailing space, by case, by underscores or by one letter, so the lookup must compare the whole
// name as it is, without trimming or folding.
TEST(Dispatcher, KnowsExactlyTheThirtyNineNames) {
  Shell shell;
  auto names = command_names();
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 39u);
  for (const char* near : {"get_permissions ", "Get_permissions", "getPermissions",
                           "get_permission", "plugin:window|show", ""}) {
    // The name is echoed as it was sent. The empty one therefore leaves two spaces in a row:
    // "Command  not found".
    EXPECT_EQ(error_of(shell.call(near)), "Command " + std::string(near) + " not found");
  }
  // The exact spelling succeeds without arguments, so the failures above come from the names
  // alone.
  EXPECT_EQ(error_of(shell.call("get_permissions")),
            R"((ok) {"screen_recording":true,"accessibility":true})");
}

// One row: the command, its arguments as raw JSON text and the whole expected error. Raw text
// allows a row to repeat a key.
struct ArgCase {
  const char* command;
  const char* args;
  const char* error;
};

class ArgumentErrors : public ::testing::TestWithParam<ArgCase> {};

// Checks the text and also that the refused call had no effect: no host is running and the PIN is
// still the one the fixture starts with.
TEST_P(ArgumentErrors, AnswerTheBridgeTextAndChangeNothing) {
  Shell shell;
  const auto& c = GetParam();
  EXPECT_EQ(error_of(shell.call(c.command, c.args)), c.error);
  EXPECT_FALSE(shell.app->host());
  EXPECT_EQ(shell.app->identity.pin, "abc234");
}

// The rows cover missing keys, wrong types, repeated keys, numbers that do not fit and a list that
// is too short. The error names the top-level argument even when the cause lies deeper: a repeated
// `signalUrl` inside `args` is reported under `args`. The key "viewer_id" does not stand for
// "viewerId", so it counts as missing. Permissions may also come as an array, which must then have
// five elements.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrors,
    ::testing::Values(
        ArgCase{"log_ui_event", R"({"source":"ui","message":"m"})",
                "invalid args `failed` for command `log_ui_event`: command log_ui_event missing "
                "required key failed"},
        ArgCase{"log_ui_event", R"({"source":5,"failed":true,"message":"m"})",
                "invalid args `source` for command `log_ui_event`: invalid type: integer `5`, "
                "expected a string"},
        ArgCase{"end_viewer_session", R"({"viewer_id":"viewer-1"})",
                "invalid args `viewerId` for command `end_viewer_session`: command "
                "end_viewer_session missing required key viewerId"},
        ArgCase{
            "end_viewer_session", R"({"viewerId":"a","viewerId":"b"})",
            "invalid args `viewerId` for command `end_viewer_session`: duplicate field `viewerId`"},
        ArgCase{
            "start_host_session",
            R"({"args":{"signalUrl":"ws://a:3000","signalUrl":"ws://b:3000"}})",
            "invalid args `args` for command `start_host_session`: duplicate field `signalUrl`"},
        ArgCase{"start_host_session", R"({"args":"ws://a"})",
                "invalid args `args` for command `start_host_session`: invalid type: string "
                "\"ws://a\", expected struct HostStartArgs"},
        ArgCase{"start_host_session", R"({"args":{"displayId":-1}})",
                "invalid args `args` for command `start_host_session`: invalid value: integer "
                "`-1`, expected u32"},
        ArgCase{
            "respond_incoming",
            R"({"viewerId":"v","accepted":true,"permissions":{"keyboard_mouse":true,"clipboard":true,"file_transfer":true,"system_keys":true}})",
            "invalid args `permissions` for command `respond_incoming`: missing field `tunneling`"},
        ArgCase{"respond_incoming", R"({"viewerId":"v","accepted":true,"permissions":[true,true]})",
                "invalid args `permissions` for command `respond_incoming`: invalid length 2, "
                "expected struct SessionPermissions with 5 elements"},
        ArgCase{"set_session_permissions", R"({"viewerId":"v","permissions":"all"})",
                "invalid args `permissions` for command `set_session_permissions`: invalid type: "
                "string \"all\", expected struct SessionPermissions"},
        ArgCase{"read_local_file_chunk", R"({"path":"/tmp/x","offset":1.5,"length":3})",
                "invalid args `offset` for command `read_local_file_chunk`: invalid type: floating "
                "point `1.5`, expected u64"},
        ArgCase{"set_unattended_password", R"({"password":7})",
                "invalid args `password` for command `set_unattended_password`: invalid type: "
                "integer `7`, expected a string"}),
    [](const auto& p) { return std::to_string(p.index); });

// The status call starts second and is ready first, so a slow command does not hold up a later
// one.
TEST(Dispatcher, TaskCommandsAnswerLaterAndInAnyOrder) {
  Shell shell;
  auto a = shell.call_async("get_displays");
  auto b = shell.call_async("get_host_status");
  EXPECT_EQ(b.wait_for(0s), std::future_status::ready);  // on the event loop: answered at once
  // Asserted, not just expected, because get() below would block on a future that never became
  // ready.
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(
      error_of(a.get()),
      R"x((ok) [{"id":1,"name":"DP-1","width":1920,"height":1080,"scale_factor":1.0,"is_primary":false},)x"
      R"x({"id":2,"name":"HDMI-1 (Primary)","width":2560,"height":1440,"scale_factor":1.5,"is_primary":true}])x");
  // Two names for one answer, so a change to the list must reach both.
  EXPECT_EQ(error_of(shell.call("get_available_displays")), error_of(shell.call("get_displays")));
}

}  // namespace
}  // namespace desktop
