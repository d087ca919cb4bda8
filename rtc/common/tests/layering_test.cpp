// The protocol stack does no I/O of its own: nothing under rtc/ may include Asio, threads or
// socket headers, or read a clock. Time comes in as `now`; packets go through the driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/subprocess.hpp"

namespace {

// One forbidden construct: `what` is the label put in the report, and several rules may share it.
struct Rule {
  const char* what;
  std::regex pattern;
};

// Tests the text line by line and returns one entry for each rule a line breaks, with the line
// number counted from 1. An empty result means no rule matched.
std::vector<std::string> violations_in(const std::string& text, const std::vector<Rule>& rules) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Rules see the line only up to "//", so a comment may name a forbidden construct. Without
    // "//", find gives npos and substr keeps the whole line.
    auto code = line.substr(0, line.find("//"));
    for (const auto& r : rules)
      if (std::regex_search(code, r.pattern))
        out.push_back(std::to_string(number) + ": " + r.what + ": " + line);
  }
  return out;
}

const std::vector<Rule>& rules() {
  // Built on the first call and then shared, since compiling the expressions again for each
  // scanned file would be wasteful.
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

// Tests the patterns themselves, because a pattern that never matches would let the scan below
// pass unnoticed.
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
  // "void bind(Pair& p);" is accepted because the socket rule wants AF_, PF_, fd or sock as the
  // start of the first argument, so unrelated functions may share a name with a socket call.
  const char* good[] = {"#include \"tq-base/clock.hpp\"", "Instant now{};",
                        "// std::thread in a comment",    "void handle_timeout(Instant now);",
                        "#include <arpa/inet.h>",         "void bind(Pair& p);"};
  for (const char* line : good) EXPECT_TRUE(violations_in(line, rules()).empty()) << line;
}

// Scans the C++ files below rtc/, tests included, and gathers the violations before reporting, so
// one run lists them all.
TEST(Layering, ProtocolStackHasNoIoThreadsOrClock) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(tq::test::source_dir()) / "rtc";
  // A wrong source directory stops the test here with its path, before the iterator could throw.
  ASSERT_TRUE(fs::is_directory(root)) << root;
  size_t files = 0;
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".hpp" && ext != ".cpp" && ext != ".h" && ext != ".cc") continue;
    if (entry.path().filename() == "layering_test.cpp") continue;  // holds the patterns
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    ++files;
    for (const auto& v : violations_in(text.str(), rules()))
      found.push_back(fs::relative(entry.path(), root).string() + ":" + v);
  }
  // With no file scanned the list of violations would be empty too, and the test would pass
  // without having checked anything.
  EXPECT_GT(files, 0u);
  for (const auto& f : found) ADD_FAILURE() << f;
}

}  // namespace
