// The updater against a scripted HTTPS server with a test authority, and packages signed by
// the minisign tool with throw-away keys.

#include "desktop/shell/updater/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <sstream>

#include "desktop/shell/tests/update_server.hpp"
#include "desktop/shell/updater/manifest.hpp"
#include "desktop/shell/updater/minisign.hpp"
#include "tq-base/base64.hpp"

namespace desktop::updater {
namespace {
namespace fs = std::filesystem;
using desktop::testing::run_quiet;
using desktop::testing::UpdateServer;
using ::testing::HasSubstr;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Hands the result of `op` to a caller outside the coroutine, because a detached spawn drops
// whatever the coroutine returns. `out` must stay alive until the io_context has finished running.
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
// Drives one coroutine from a plain test body. io.run() returns only once no work is left, so
// `out` is filled by the time it is read, provided `op` completes without throwing.
template <class T>
T run_to_end(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, store(std::move(op), &out), boost::asio::detached);
  io.run();
  return std::move(*out);
}

// One folder per test run: the authority, two key pairs, the program file.
class UpdaterTest : public ::testing::Test {
 protected:
  // Runs once, before any fixture object is built, so `dir_` is valid when the member initialiser
  // of `server_` uses it.
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-updater-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable string and not a literal.
    dir_ = ::mkdtemp(pattern.data());
    ASSERT_TRUE(desktop::testing::make_test_authority(dir_));
    // -W makes keys without a password, so the tool never stops to ask for one when it generates a
    // key or signs.
    for (const char* k : {"a", "b"})
      ASSERT_TRUE(run_quiet("cd '" + dir_.string() + "' && minisign -G -W -f -p " + k + ".pub -s " +
                            k + ".sec"));
  }
  static void TearDownTestSuite() {
    // The error_code overload keeps a failed clean-up from throwing out of the tear-down.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The signature file minisign writes for `bytes` with key `k` ("-l": the legacy form).
  static std::string sign(std::string_view bytes, const std::string& k,
                          const std::string& extra = "") {
    // Each call reuses the same file name, so a signature has to be read back before the next call
    // replaces it.
    write_file(dir_ / "pkg", bytes);
    // Without this, a failed run of the tool would return the signature of the previous call.
    fs::remove(dir_ / "pkg.minisig");
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function must return a
    // string. The text after -t becomes the trusted comment that the first test compares.
    EXPECT_TRUE(run_quiet("cd '" + dir_.string() + "' && minisign -S " + extra + " -s " + k +
                          ".sec -m pkg -t 'quorvane 0.1.37'"));
    return read_file(dir_ / "pkg.minisig");
  }
  // The setting is base64 over the whole .pub file, comment line included, so the key inside it is
  // encoded twice.
  static std::string key_setting(const std::string& k) {
    return tq::base::base64_encode(read_file(dir_ / (k + ".pub")));
  }

  // Builds a manifest with two platforms, so the reader has to pick the right one: the Windows
  // entry holds a URL and signature that would fail if used. `size` is pasted in as raw JSON, and
  // an empty string leaves the field out.
  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature, std::string size = "") {
    // A signature file has several lines, so its line breaks must be escaped before it can stand
    // in a JSON string.
    std::string sig;
    tq::proto::json::write_json_string(sig, signature);
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01",)" +
           R"("platforms":{"windows-x86_64":{"url":"https://x/y","signature":"s"},)" +
           R"("linux-x86_64":{"url":")" + url + R"(","signature":)" + sig +
           (size.empty() ? "" : ",\"size\":" + size) + "}}}";
  }

  void SetUp() override {
    // The folder is shared by the whole suite and a successful update replaces this file, so each
    // test starts by writing the old content and mode again.
    program_ = dir_ / "quorvane-program";
    write_file(program_, "old program");
    ::chmod(program_.c_str(), 0755);
  }

  // Settings that would accept an update: the test authority is trusted and the running version is
  // 0.1.36, one below what the manifests usually offer. Tests spoil single fields of the returned
  // copy.
  UpdaterSettings settings(const std::string& endpoint, const std::string& key = "a") {
    UpdaterSettings s;
    s.endpoint = endpoint;
    s.pubkey = key_setting(key);
    s.ca_file = dir_ / "ca.pem";
    s.program = program_;
    s.current_version = "0.1.36";
    return s;
  }

  static inline fs::path dir_;
  fs::path program_;
  // This clock moves only when a test advances it, so a slow machine cannot run into the updater's
  // deadline.
  tq::base::ManualClock clock_;
  UpdateServer server_{dir_};
};

// Checks real output of the tool in both signature forms, then spoils one part at a time, so that
// each refusal can be traced to a single check.
TEST_F(UpdaterTest, MinisignSignaturesOfTheToolVerifyAndEveryChangeIsRefused) {
  const std::string package = "the new program";
  auto key = parse_public_key_setting(key_setting("a"));
  ASSERT_TRUE(key) << key.error().display();
  // An empty form gives the tool's default, the prehashed signature; "-l" gives the legacy one,
  // which signs the package bytes directly.
  for (const char* form : {"", "-l"}) {
    auto sig = parse_signature_file(sign(package, "a", form));
    ASSERT_TRUE(sig) << sig.error().display();
    EXPECT_EQ(sig->prehashed, std::string(form).empty());
    EXPECT_EQ(sig->trusted_comment, "quorvane 0.1.37");
    EXPECT_TRUE(verify_package(*key, *sig, bytes_of(package))) << form;
  }

  auto good = *parse_signature_file(sign(package, "a"));
  std::string changed = package;
  // Index 3 is the space after "the"; flipping its lowest bit turns 0x20 into 0x21, giving
  // "the!new program". The length stays the same, so only the signature can notice.
  changed[3] ^= 1;
  auto other = *parse_signature_file(sign(package, "b"));
  // The package signature stays valid here and in `global`, so only the second signature, which
  // covers the trusted comment, can refuse these two.
  auto comment = good;
  comment.trusted_comment += "!";
  auto global = good;
  global.global_signature[0] ^= 1;
  struct Case {
    MinisignSignature sig;
    std::string bytes;
    const char* error;
  } cases[] = {
      {good, changed, "does not match the package"},
      {good, package + "x", "does not match the package"},
      {other, package, "signed with another key"},
      {comment, package, "trusted comment does not match"},
      {global, package, "trusted comment does not match"},
  };
  for (const auto& c : cases) {
    auto r = verify_package(*key, c.sig, bytes_of(c.bytes));
    ASSERT_FALSE(r) << c.error;
    EXPECT_THAT(r.error().display(), HasSubstr(c.error));
  }
}

// Covers each layer of the formats: the missing setting, the outer base64, the key line, and the
// line structure of a signature file.
TEST_F(UpdaterTest, MalformedKeysAndSignatureFilesAreRefused) {
  EXPECT_EQ(parse_public_key_setting("").error().display(), "no update key is configured");
  EXPECT_FALSE(parse_public_key_setting("not base64!"));
  // The outer layer decodes properly here, but "AAAA" yields just three bytes, far too short for a
  // key.
  EXPECT_FALSE(parse_public_key_setting(tq::base::base64_encode("untrusted comment: x\nAAAA\n")));
  EXPECT_FALSE(parse_public_key_file("RWRgmVqdw+x3oASeaEA45nfAHr6O/JCIMJ9AaB/TN/5rdopKwdSPPPr0"));
  std::string sig = sign("p", "a");
  EXPECT_TRUE(parse_signature_file(sig));
  std::string no_trusted = sig.substr(0, sig.find("trusted comment:"));
  std::string crlf;
  // Rewrites each line end as CR LF; the last expectation shows that such a file still parses.
  for (char c : sig) c == '\n' ? crlf += "\r\n" : crlf += c;
  EXPECT_FALSE(parse_signature_file(no_trusted));
  EXPECT_FALSE(parse_signature_file(sig + "extra line\n"));
  EXPECT_FALSE(parse_signature_file(""));
  EXPECT_TRUE(parse_signature_file(crlf));
}

// The darwin entry has neither url nor signature and is still accepted: only the entry of this
// platform has to be complete.
TEST(UpdateManifestTest, ReadsThisPlatformsEntryAndRefusesBadManifests) {
  auto m = parse_manifest(R"({"version":"0.1.37","extra":1,"platforms":{"darwin":{"x":1},)"
                          R"("linux-x86_64":{"url":"https://u/p","signature":"s","size":12}}})");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->url, "https://u/p");
  EXPECT_EQ(m->size, 12u);
  // Absent notes and date become null. rawJson keeps unknown fields such as "extra" and lists its
  // keys in alphabetical order, so the expected text does not follow the order of the input.
  EXPECT_EQ(offer_json(*m, "0.1.36"),
            R"({"available":true,"currentVersion":"0.1.36","version":"0.1.37","date":null,)"
            R"("body":null,"rawJson":{"extra":1,"platforms":{"darwin":{"x":1},)"
            R"("linux-x86_64":{"signature":"s","size":12,"url":"https://u/p"}},)"
            R"("version":"0.1.37"}})");
  // The cases cover a missing platform, a missing signature, a size given as text, repeated keys,
  // a missing or empty version, a top level that is no object, and empty or cut-off text.
  for (const char* bad :
       {R"({"version":"0.1.37","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
        R"({"version":"0.1.37","platforms":{"linux-x86_64":{"url":"u"}}})",
        R"({"version":"0.1.37","platforms":{"linux-x86_64":{"url":"u","signature":"s",)"
        R"("size":"12"}}})",
        R"({"version":"0.1.37","platforms":{"linux-x86_64":{"url":"u","signature":"s"},)"
        R"("linux-x86_64":{"url":"v","signature":"s"}}})",
        R"({"version":"0.1.37","version":"9","platforms":{}})",
        R"({"platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
        R"({"version":"","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})", R"([1,2])",
        "", "{"}) {
    EXPECT_FALSE(parse_manifest(bad)) << bad;
  }
}

TEST(UpdateManifestTest, VersionsCompareByNumberedPieces) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {{"0.1.37", "0.1.36", true},   {"0.1.36", "0.1.36", false},
               {"0.1.9", "0.1.36", false},   {"0.2", "0.1.36", true},
               {"0.1.36.1", "0.1.36", true}, {"0.1.36.0", "0.1.36", false},
               {"1.x.0", "0.9.9", true},     {"v0.2.0", "0.1.36", true},
               {"0.1.-7", "0.1.0", false},   {"", "0.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.a, c.b), c.newer) << c.a << " " << c.b;
}

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersion) {
  std::string sig = sign("p", "a");
  // Only the first element spells out std::pair; the braced ones after it take their type from it.
  for (auto [version, offered] : {std::pair{"0.1.37", true}, {"0.1.36", false}, {"0.1.9", false}}) {
    server_.set("/downloads/latest.json", {200, manifest(version, server_.url("/p"), sig)});
    Updater updater(settings(server_.url("/downloads/latest.json")), clock_);
    auto answer = run_to_end(updater.check());
    ASSERT_TRUE(answer) << answer.error().display();
    // No update is a successful answer holding the JSON text null, not an error. Asking to install
    // in that state does fail.
    if (!offered) {
      EXPECT_EQ(*answer, "null") << version;
      EXPECT_EQ(run_to_end(updater.download_and_install({})).error().display(),
                "No update is available");
      continue;
    }
    EXPECT_THAT(*answer, HasSubstr(R"("available":true,"currentVersion":"0.1.36",)"
                                   R"("version":"0.1.37","date":"2026-12-01","body":"Fixes")"));
  }
}

TEST_F(UpdaterTest, AGoodPackageReplacesTheProgramFileAndKeepsItsMode) {
  // The body is large enough that it may arrive in several reads, so the test adds up the chunk
  // lengths and does not count the calls.
  const std::string package(100000, 'N');
  server_.set("/pkg", {200, package});
  server_.set("/m", {200, manifest("0.1.37", server_.url("/pkg"), sign(package, "a"))});
  Updater updater(settings(server_.url("/m")), clock_);
  std::optional<uint64_t> announced;
  uint64_t received = 0;
  int finished = 0;
  // No check() comes first: download_and_install() fetches the manifest by itself.
  auto ok = run_to_end(updater.download_and_install([&](const UpdateProgress& p) {
    if (p.kind == UpdateProgress::Kind::kStarted) announced = p.content_length;
    if (p.kind == UpdateProgress::Kind::kProgress) received += p.chunk_length;
    if (p.kind == UpdateProgress::Kind::kFinished) ++finished;
  }));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(read_file(program_), package);
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  // The mask keeps the permission bits together with set-uid, set-gid and sticky, so an extra
  // special bit would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // An announcement that never came, or came without a length, leaves the optional empty, which
  // compares unequal to the size.
  EXPECT_EQ(announced, package.size());
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(finished, 1);
  // Nothing is left beside the program file.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorvane-program")) << e.path();
}

// Each row breaks one thing in an update that would otherwise succeed, and the program file must
// still hold the old bytes afterwards.
TEST_F(UpdaterTest, RefusedPackagesLeaveTheProgramFileUntouched) {
  const std::string package = "the new program";
  std::string changed = package;
  changed[0] = 'T';
  struct Case {
    const char* name;
    std::string served;
    std::string url;
    std::string signature;
    std::string size;
    const char* error;
  } cases[] = {
      {"bad signature", package, "/pkg", sign("something else", "a"), "",
       "does not match the package"},
      {"another key", package, "/pkg", sign(package, "b"), "", "signed with another key"},
      {"changed byte", changed, "/pkg", sign(package, "a"), "", "does not match the package"},
      {"http url", package, "http://localhost/pkg", sign(package, "a"), "",
       "over HTTPS only, not http://localhost/pkg"},
      {"oversize", package, "/pkg", sign(package, "a"), "10", "larger than 10 bytes"},
      {"missing", package, "/gone", sign(package, "a"), "", "HTTP 404"},
      {"not a signature", package, "/pkg", "untrusted comment: x\n", "", "not a minisign"},
  };
  for (const auto& c : cases) {
    server_.set("/pkg", {200, c.served});
    // A path is completed to a URL of the test server; a full URL, as in the plain HTTP row, goes
    // into the manifest unchanged.
    std::string url = c.url.starts_with("/") ? server_.url(c.url) : c.url;
    server_.set("/m", {200, manifest("0.1.37", url, c.signature, c.size)});
    Updater updater(settings(server_.url("/m")), clock_);
    auto r = run_to_end(updater.download_and_install({}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().display(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(read_file(program_), "old program") << c.name;
  }

  // The bound of the settings holds when the manifest names no size.
  server_.set("/pkg", {200, package});
  // The package has 15 bytes and the manifest gives no size, so the limit of 8 from the settings
  // is the one that refuses it.
  server_.set("/m", {200, manifest("0.1.37", server_.url("/pkg"), sign(package, "a"))});
  auto small = settings(server_.url("/m"));
  small.max_package = 8;
  Updater updater(small, clock_);
  auto r = run_to_end(updater.download_and_install({}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("larger than 8 bytes"));
  EXPECT_EQ(read_file(program_), "old program");
}

TEST_F(UpdaterTest, EndpointsOtherThanHttpsAndMissingKeysAskNothing) {
  Updater plain(settings("http://localhost/downloads/latest.json"), clock_);
  auto r = run_to_end(plain.check());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("over HTTPS only"));
  // The endpoint is the running server, so the request count of zero at the end shows that the key
  // is checked before the network is used.
  auto keyless = settings(server_.url("/m"));
  keyless.pubkey.clear();
  Updater without_key(keyless, clock_);
  EXPECT_EQ(run_to_end(without_key.check()).error().display(), "no update key is configured");
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(UpdaterTest, AManifestThatNeverComesEndsAtTheDeadline) {
  // The third field makes the server take the request and leave it without an answer.
  server_.set("/m", {200, "", true});
  auto hung = server_.hung();
  Updater updater(settings(server_.url("/m")), clock_);
  boost::asio::io_context io;
  std::optional<tq::Result<std::string>> out;
  boost::asio::co_spawn(io, store(updater.check(), &out), boost::asio::detached);
  // The loop needs a thread of its own, because this one blocks until the request has arrived.
  std::thread runner([&io] { io.run(); });
  // The deadline timer is armed before the connection is made. Moving the clock earlier could arm
  // it from the later time, and it would then never expire, leaving join() waiting for ever.
  hung.wait();
  clock_.advance(std::chrono::seconds(30));
  // `out` is written on the other thread, so it may be read only after the join.
  runner.join();
  ASSERT_TRUE(out && !*out);
  EXPECT_THAT(out->error().display(), HasSubstr("did not answer within 30 s"));
}

}  // namespace
}  // namespace desktop::updater
