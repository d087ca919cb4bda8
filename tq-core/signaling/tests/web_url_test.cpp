#include "tq-core/signaling/web_url.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/subprocess.hpp"
#include "tq-base/hex.hpp"

namespace tq::core {
namespace {

// The JSON text node's JSON.stringify gives for a string.
std::string js_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string describe(std::string_view input) {
  auto url = parse_web_url(input);
  if (!url) return "[false]";
  std::string port = url->port ? std::to_string(*url->port) : "";
  std::string parts[] = {url->scheme + ":", url->username, url->password, url->host,
                         url->authority(),  port,          url->path,     url->query};
  std::string out = "[true";
  for (auto& p : parts) out += "," + js_string(p);
  return out + "]";
}

bool one_of_our_schemes(const std::string& node_parts) {
  for (const char* s : {"\"ws:\"", "\"wss:\"", "\"http:\"", "\"https:\""}) {
    if (node_parts.rfind(std::string("[true,") + s, 0) == 0) return true;
  }
  return false;
}

// Every URL of the corpus reads as Node's built-in URL reads it; URLs of other schemes, and
// international host names (which this program refuses), are refused by ours.
TEST(WebUrl, AgreesWithTheBrowserParserOnTheCorpus) {
  std::string dir = tq::test::source_dir() + "/tq-core/signaling/tests/data";
  auto out = tq::test::run_and_capture({"node", dir + "/url_oracle.js", dir + "/url_corpus.json"});
  if (!out) GTEST_SKIP() << "node is not installed";
  std::istringstream lines(*out);
  std::string line;
  int compared = 0;
  while (std::getline(lines, line)) {
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    auto bytes = tq::base::from_hex(line.substr(0, tab));
    ASSERT_TRUE(bytes);
    std::string input(bytes->begin(), bytes->end());
    std::string expected = line.substr(tab + 1);
    if (!one_of_our_schemes(expected)) expected = "[false]";
    if (expected.find("xn--") != std::string::npos) expected = "[false]";
    EXPECT_EQ(describe(input), expected) << "input: " << js_string(input);
    ++compared;
  }
  EXPECT_GT(compared, 300);
}

TEST(WebUrl, PartsUsedForConnecting) {
  auto url = parse_web_url(" wss://Signal.Example.com/ws?x=1 ");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->tls());
  EXPECT_EQ(url->effective_port(), 443);
  EXPECT_EQ(url->authority(), "signal.example.com");
  EXPECT_EQ(url->target(), "/ws?x=1");

  url = parse_web_url("ws://[::1]:3000/ws");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->bare_host(), "::1");
  EXPECT_EQ(url->authority(), "[::1]:3000");
  EXPECT_EQ(url->effective_port(), 3000);
}

TEST(WebUrl, RedactsCredentials) {
  EXPECT_EQ(redact_url("wss://user:secret@host:1/ws"), "wss://***@host:1/ws");
  EXPECT_EQ(redact_url("ws://a@b@host/ws?x@y"), "ws://***@host/ws?x@y");
  EXPECT_EQ(redact_url("ws://host/ws"), "ws://host/ws");
  EXPECT_EQ(redact_url("not a url"), "not a url");
}

}  // namespace
}  // namespace tq::core
