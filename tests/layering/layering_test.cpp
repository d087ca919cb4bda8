// Two rules over the whole tree. Each library includes only the libraries below it (a table of
// allowed prefixes per library folder; the shared include root would let any header reach any
// other). And the protocol stack does no I/O of its own: nothing under rtc/ may include Asio,
// threads or socket headers, or read a clock. Time comes in as `now`; packets go through the
// driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"

namespace {

struct Rule {
  const char* what;
  std::regex pattern;
};

std::vector<std::string> violations_in(const std::string& text, const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    auto code = line.substr(0, line.find("//"));
    for (const auto& r : rules)
      if (std::regex_search(code, r.pattern))
        out.push_back(std::to_string(number) + ": " + r.what + ": " + line);
  }
  return out;
}

const std::vector<Rule>& rules() {
  static const std::vector<Rule> kRules = {
      {"Asio", std::regex(R"(#\s*include\s*[<"](boost/)?asio)")},
      {"threads", std::regex(R"(#\s*include\s*<(thread|future|stop_token)>)")},
      {"threads", std::regex(R"(std::(thread|jthread|async)\b)")},
      // Address text conversion (<arpa/inet.h>, <netinet/in.h>) is no I/O and stays allowed.
      {"sockets",
       std::regex(
           R"(#\s*include\s*<(sys/socket\.h|netdb\.h|sys/un\.h|sys/epoll\.h|sys/select\.h|poll\.h|ifaddrs\.h|net/if\.h)>)")},
      {"sockets",
       std::regex(
           R"(\b(socket|bind|connect|recvfrom|sendto|recvmsg|sendmsg|getaddrinfo)\s*\(\s*(AF_|PF_|fd|sock))")},
      {"clock read",
       std::regex(
           R"((steady_clock|system_clock|high_resolution_clock|file_clock|utc_clock)::now)")},
      {"clock read", std::regex(R"(\b(clock_gettime|gettimeofday|timespec_get)\s*\()")},
      {"clock read", std::regex(R"(\bstd::time\s*\(|\btime\s*\(\s*(nullptr|NULL|0)\s*\))")},
      {"clock read", std::regex(R"(\bSteadyClock\b)")},
  };
  return kRules;
}

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_source(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".hpp" || ext == ".cpp" || ext == ".h" || ext == ".cc";
}

// Library folders, lowest first, and what each may include besides itself. A library's own
// tests may also reach the shared test support; tests/, bench/ and fuzz/ may reach everything.
struct Library {
  std::string folder;
  std::vector<std::string> below;
};

const std::vector<Library>& libraries() {
  static const std::vector<Library> kLibraries = [] {
    const std::vector<std::string> core_and_below = {
        "tq-base", "tq-proto", "rtc", "turn-client", "webrtc", "tq-platform", "tq-core"};
    auto with = [](std::vector<std::string> v, std::string more) {
      v.push_back(std::move(more));
      return v;
    };
    return std::vector<Library>{
        {"tq-base", {}},
        {"tq-proto", {"tq-base"}},
        {"rtc", {"tq-base"}},
        {"turn-client", {"tq-base", "rtc"}},
        {"webrtc", {"tq-base", "tq-proto", "rtc", "turn-client"}},
        {"tq-platform", {"tq-base", "tq-proto"}},
        {"tq-core", {"tq-base", "tq-proto", "rtc", "turn-client", "webrtc", "tq-platform"}},
        {"services/signal", core_and_below},
        // The shell starts the embedded server when it starts hosting.
        {"desktop/shell", with(core_and_below, "services/signal")},
    };
  }();
  return kLibraries;
}

// The library folder an include path or a file path (relative to the root) lies in.
std::optional<std::string> library_of(const std::string& path) {
  for (const auto& lib : libraries()) {
    if (path.rfind(lib.folder + "/", 0) == 0) return lib.folder;
  }
  return std::nullopt;
}

// Whether a file of `from` (in its tests/ folder when `in_tests`) may include `target`.
bool may_include(const Library& from, bool in_tests, const std::string& target) {
  if (target.rfind("tests/", 0) == 0) return in_tests;
  if (target.rfind("bench/", 0) == 0 || target.rfind("fuzz/", 0) == 0) return false;
  const auto to = library_of(target);
  if (!to || *to == from.folder) return true;  // a system or third-party header
  for (const auto& b : from.below) {
    if (b == *to) return true;
  }
  return false;
}

const std::regex& include_pattern() {
  static const std::regex kInclude(R"(^\s*#\s*include\s*["<]([^">]+)[">])");
  return kInclude;
}

TEST(Layering, IncludeTableAllowsOnlyDownward) {
  const auto lib = [](const std::string& folder) -> const Library& {
    for (const auto& l : libraries())
      if (l.folder == folder) return l;
    throw std::runtime_error(folder);
  };
  struct Case {
    const char* from;
    bool in_tests;
    const char* target;
    bool allowed;
  };
  const Case cases[] = {
      {"tq-proto", false, "tq-base/result.hpp", true},
      {"tq-proto", false, "tq-core/pake/pake.hpp", false},
      {"tq-base", false, "tq-proto/json.hpp", false},
      {"rtc", false, "tq-proto/json.hpp", false},
      {"rtc", false, "webrtc/runtime/runtime.hpp", false},
      {"turn-client", false, "rtc/stun/message.hpp", true},
      {"turn-client", false, "webrtc/runtime/runtime.hpp", false},
      {"tq-platform", false, "rtc/rtp/packet.hpp", false},
      {"tq-platform", false, "tq-proto/records.hpp", true},
      {"tq-core", false, "tq-platform/sys/clock.hpp", true},
      {"tq-core", false, "services/signal/hub.hpp", false},
      {"services/signal", false, "tq-core/signaling/net_connect.hpp", true},
      {"services/signal", false, "desktop/shell/app.hpp", false},
      {"desktop/shell", false, "services/signal/embedded.hpp", true},
      {"tq-core", false, "tests/support/subprocess.hpp", false},
      {"tq-core", true, "tests/support/subprocess.hpp", true},
      {"tq-core", false, "bench/proto/x.hpp", false},
      {"tq-core", false, "boost/asio.hpp", true},
      {"tq-core", false, "tq-core/pake/pake.hpp", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_include(lib(c.from), c.in_tests, c.target), c.allowed)
        << c.from << (c.in_tests ? " (tests)" : "") << " -> " << c.target;
  }
  std::smatch m;
  const std::string line = "  #  include <tq-core/x.hpp>";
  ASSERT_TRUE(std::regex_search(line, m, include_pattern()));
  EXPECT_EQ(m[1].str(), "tq-core/x.hpp");
}

// Every library folder that exists; one that does not yet simply has no files.
TEST(Layering, EveryLibraryIncludesOnlyTheLibrariesBelowIt) {
  const fs::path root(tq::test::source_dir());
  size_t files = 0;
  for (const auto& lib : libraries()) {
    const fs::path folder = root / lib.folder;
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file() || !is_source(entry.path())) continue;
      const std::string relative = fs::relative(entry.path(), root).string();
      if (relative.find("/node_modules/") != std::string::npos) continue;
      // The nearest library folder owns the file (services/signal inside services/).
      if (library_of(relative) != lib.folder) continue;
      const bool in_tests = relative.find("/tests/") != std::string::npos ||
                            relative.find("/fuzz/") != std::string::npos;
      ++files;
      std::istringstream in(read_file(entry.path()));
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        std::smatch m;
        if (!std::regex_search(line, m, include_pattern())) continue;
        if (!may_include(lib, in_tests, m[1].str())) {
          ADD_FAILURE() << relative << ":" << number << ": " << lib.folder << " may not include "
                        << m[1].str();
        }
      }
    }
  }
  EXPECT_GT(files, 0u);
}

TEST(Layering, RulesCatchWhatTheyShould) {
  const char* bad[] = {"#include <boost/asio.hpp>",
                       "#include <thread>",
                       "  std::thread t([]{});",
                       "#include <sys/socket.h>",
                       "#include <netdb.h>",
                       "auto t = std::chrono::steady_clock::now();",
                       "clock_gettime(CLOCK_MONOTONIC, &ts);",
                       "time(nullptr)",
                       "tq::base::SteadyClock clock;"};
  for (const char* line : bad) EXPECT_FALSE(violations_in(line, rules()).empty()) << line;
  const char* good[] = {"#include \"tq-base/clock.hpp\"", "Instant now{};",
                        "// std::thread in a comment",    "void handle_timeout(Instant now);",
                        "#include <arpa/inet.h>",         "void bind(Pair& p);"};
  for (const char* line : good) EXPECT_TRUE(violations_in(line, rules()).empty()) << line;
}

// The protocol stack and the TURN client alike.
TEST(Layering, SansIoCoresHaveNoIoThreadsOrClock) {
  for (const char* folder : {"rtc", "turn-client"}) {
    fs::path root = fs::path(tq::test::source_dir()) / folder;
    ASSERT_TRUE(fs::is_directory(root)) << root;
    size_t files = 0;
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      if (!is_source(entry.path())) continue;
      ++files;
      for (const auto& v : violations_in(read_file(entry.path()), rules()))
        found.push_back(fs::relative(entry.path(), root).string() + ":" + v);
    }
    EXPECT_GT(files, 0u) << folder;
    for (const auto& f : found) ADD_FAILURE() << folder << "/" << f;
  }
}

}  // namespace
