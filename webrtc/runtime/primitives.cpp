/*
 * Races a task without output against a sleep; whichever succeeds first cancels the other, and
 * variant index 0 means the task won.
 */
#include "webrtc/runtime/primitives.hpp"

namespace webrtc::primitives {

boost::asio::awaitable<bool> select2(std::shared_ptr<Runtime> runtime, Duration limit,
                                     boost::asio::awaitable<void> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto timer = runtime->sleep(limit);
  auto outcome = co_await (std::move(task) || std::move(timer));
  co_return outcome.index() == 0;
}

}  // namespace webrtc::primitives
