#include "services/signal/embedded.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "services/signal/server.hpp"

namespace tq::signal {
namespace {

// With port 3000 held by another socket, the task ends with the bind text, clears the flag,
// and a later start tries again.
TEST(EmbeddedTask, BindFailureClearsTheFlagAndLogs) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io);
  boost::system::error_code ec;
  holder.open(boost::asio::ip::tcp::v4(), ec);
  holder.bind({boost::asio::ip::address_v4::any(), 3000}, ec);
  if (ec) GTEST_SKIP() << "port 3000 is in use by something that is not a plain listener";
  holder.listen(1, ec);
  ASSERT_FALSE(ec);

  std::atomic<bool> started{true};
  std::vector<std::string> lines;
  run_embedded_signaling_task(started, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_FALSE(started.load());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[APP] embedded signaling server not started: "
                           "Failed to bind signaling server to port 3000: ",
                           0),
            0u)
      << lines[0];

  started = true;
  lines.clear();
  run_embedded_signaling_task(started, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_FALSE(started.load());
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace tq::signal
