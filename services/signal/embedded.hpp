#pragma once
// The embedded server task as the shell starts it: at most once while `started` is set, and
// clearing it again when the server ends with an error, so a later start may try once more.

#include <atomic>
#include <functional>
#include <string>

namespace tq::signal {

// Runs the server on port 3000 until the process ends; on failure clears `started` and hands
// "[APP] embedded signaling server not started: <error>" to `host_log`.
void run_embedded_signaling_task(std::atomic<bool>& started,
                                 const std::function<void(const std::string&)>& host_log);

}  // namespace tq::signal
