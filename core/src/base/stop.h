// The stop request of the whole process. wait_for_ctrl_c() (runtime.h) waits for it: Ctrl-C
// (SIGINT), SIGTERM (a supervisor's stop) or request_stop(). One request wakes every waiter on
// every runtime of the process, and a waiter that starts after it returns at once.
#pragma once

namespace vyr {

// Asks the whole process to stop, as Ctrl-C does.
void request_stop();

// From here on, SIGINT and SIGTERM are caught for the whole process, on a thread of their own:
// each becomes a stop request. One that no mode is waiting for (start-up, a one-shot command, or
// a second one while the modes wind down) ends the process at once with status 0.
void catch_stop_signals();

}  // namespace vyr
