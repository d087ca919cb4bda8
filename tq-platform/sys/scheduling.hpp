#pragma once
// Scheduling aids of capture threads: a raised thread priority, and the process-wide
// streaming scope that counts running streams (the first one in logs the timing it gets, the
// last one out logs that none runs).

#include <string>

namespace tq::platform {

// Raises the calling thread's priority (nice -5); a refusal is a warning and nothing else.
void raise_thread_priority(const std::string& label);

void enter_streaming_scope();
void leave_streaming_scope();
// Streams counted in the scope now.
unsigned streams_running();

}  // namespace tq::platform
