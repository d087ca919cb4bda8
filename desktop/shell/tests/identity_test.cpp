/*
 * Checks how an identity is turned into text, loaded, repaired or replaced, and how its random
 * parts are drawn. The file tests work inside a TempHome, and the parameterised ones plant a file,
 * load it, then compare the returned identity with the bytes left on disk. The text from
 * identity_text is pinned down byte for byte first, because the load tests use that function as
 * their yardstick for a rewritten file.
 */
#include "desktop/shell/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "desktop/shell/tests/temp_home.hpp"

namespace desktop {
namespace {
namespace fs = std::filesystem;

// A file that can't be opened reads as an empty string, the same as an empty file, so a caller
// that cares about existence has to check it separately.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of its statement, so the bytes are on disk
// before the code under test reads them.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(IdentityFile, WrittenByteForByte) {
  // An absent password is written as null while an absent account secret is left out altogether.
  // The four-character key shows that the writer does not check lengths.
  PersistedIdentity id{"123456789", "abc234", std::nullopt, "00ff", std::nullopt};
  EXPECT_EQ(identity_text(id),
            "{\n  \"device_id\": \"123456789\",\n  \"pin\": \"abc234\",\n"
            "  \"unattended_password\": null,\n  \"device_key\": \"00ff\"\n}");
  id.unattended_password = "a\"b\\c\n\x01\xc3\xa9";
  id.account_secret = "s";
  EXPECT_EQ(identity_text(id),
            "{\n  \"device_id\": \"123456789\",\n  \"pin\": \"abc234\",\n"
            "  \"unattended_password\": \"a\\\"b\\\\c\\n\\u0001\xc3\xa9\",\n"
            "  \"device_key\": \"00ff\",\n  \"account_secret\": \"s\"\n}");
}

struct LoadCase {
  // Becomes the suffix of the test's name, so it must be unique and hold just letters, digits and
  // underscores.
  const char* name;
  std::string file;
  bool kept;       // device ID and PIN survive
  bool rewritten;  // the file changes
};

class Load : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Load, KeepsCompletesOrReplaces) {
  const auto& c = GetParam();
  TempHome home;
  fs::path file = home.path() / "identity.json";
  write_file(file, c.file);
  PersistedIdentity id = load_or_create_identity(home.path());
  // A kept case must use exactly these two values in its file, since survival is judged against
  // the literals.
  EXPECT_EQ(id.device_id == "111222333" && id.pin == "pinpin", c.kept);
  EXPECT_EQ(read_file(file) != c.file, c.rewritten);
  EXPECT_EQ(id.device_key.size(), 32u);
  // The condition groups as (empty or rewritten) ? new text : old text. A rewritten file must
  // match the returned identity exactly, and one left alone must keep its original bytes, odd
  // whitespace included.
  EXPECT_EQ(read_file(file), identity_text(id).empty() || c.rewritten ? identity_text(id) : c.file);
  // Only an unusable file is kept aside, and only once.
  EXPECT_EQ(fs::exists(home.path() / "identity.json.bad"), !c.kept);
  if (!c.kept) {
    EXPECT_EQ(read_file(home.path() / "identity.json.bad"), c.file);
  }
}

const std::string kKey = "0123456789abcdef0123456789abcdef";
// A missing or empty device key is filled in and the ID and PIN stay, but a null key makes the
// whole file unusable. A repeated member is refused even when both values agree, as in the case
// with "pinpin" twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, Load,
    ::testing::Values(
        LoadCase{"complete",
                 "{\"device_id\":\"111222333\",\"pin\":\"pinpin\",\"device_key\":\"" + kKey + "\"}",
                 true, false},
        LoadCase{"only_id_and_pin", "{\"device_id\":\"111222333\",\"pin\":\"pinpin\"}", true, true},
        LoadCase{"empty_key",
                 "{\"device_id\":\"111222333\",\"pin\":\"pinpin\",\"device_key\":\"\"}", true,
                 true},
        LoadCase{
            "extra_member_and_whitespace",
            " \n{\"x\":[1,{}],\"device_id\":\"111222333\",\"pin\":\"pinpin\",\"device_key\":\"" +
                kKey + "\"}\t",
            true, false},
        LoadCase{"empty_pin", "{\"device_id\":\"111222333\",\"pin\":\"\"}", false, true},
        LoadCase{"empty_id", "{\"device_id\":\"\",\"pin\":\"pinpin\"}", false, true},
        LoadCase{"number_id", "{\"device_id\":111222333,\"pin\":\"pinpin\"}", false, true},
        LoadCase{"null_key", "{\"device_id\":\"111222333\",\"pin\":\"pinpin\",\"device_key\":null}",
                 false, true},
        LoadCase{"repeated_key",
                 "{\"device_id\":\"111222333\",\"pin\":\"pinpin\",\"pin\":\"pinpin\"}", false,
                 true},
        LoadCase{"byte_order_mark", "\xef\xbb\xbf{\"device_id\":\"111222333\",\"pin\":\"pinpin\"}",
                 false, true},
        LoadCase{"trailing_text", "{\"device_id\":\"111222333\",\"pin\":\"pinpin\"} x", false,
                 true},
        LoadCase{"not_utf8", "{\"device_id\":\"111222333\",\"pin\":\"pin\xff\"}", false, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(IdentityFile, NewIdentityIsPrivateAndSurvivesARestart) {
  TempHome home;
  PersistedIdentity first = load_or_create_identity(home.path());
  EXPECT_FALSE(first.unattended_password);
  EXPECT_FALSE(first.account_secret);
  struct stat st {};
  ASSERT_EQ(::stat((home.path() / "identity.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(home.path() / "identity.json.tmp"));
  // Changing the PIN before saving makes the reload prove that the new text was read back, not the
  // first one.
  first.pin = "newpin";
  save_identity(home.path(), first);
  EXPECT_EQ(load_or_create_identity(home.path()), first);
}

TEST(IdentityFile, AnUnwritableFolderStillGivesAnIdentity) {
  TempHome home;
  // A regular file in the folder's place makes creating the folder fail for every user, root
  // included, which permission bits would not.
  write_file(home.root() / ".quorvane", "a file where the folder should be");
  PersistedIdentity id = load_or_create_identity(home.root() / ".quorvane");
  EXPECT_EQ(id.device_id.size(), 9u);
}

TEST(Draws, DeviceIdPinAndKeyFollowTheirRules) {
  std::set<char> pin_chars;
  for (int i = 0; i < 2000; ++i) {
    std::string id = generate_device_id();
    // Stops the test before std::stoull, which throws on text without a number.
    ASSERT_EQ(id.size(), 9u);
    auto n = std::stoull(id);
    // The lower bound rules out a leading zero; the upper one leaves out 999999999.
    EXPECT_GE(n, 100'000'000u);
    EXPECT_LE(n, 999'999'998u);
    std::string pin = generate_pin();
    ASSERT_EQ(pin.size(), 6u);
    for (char ch : pin) {
      EXPECT_NE(kPinAlphabet.find(ch), std::string_view::npos);
      pin_chars.insert(ch);
    }
    std::string key = generate_device_key();
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(key.size(), 32u);
  }
  EXPECT_EQ(pin_chars.size(), kPinAlphabet.size());  // every character turns up
}

}  // namespace
}  // namespace desktop
