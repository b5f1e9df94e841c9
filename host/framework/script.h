// execute_script: runs a job's action or precondition script and tells
// whether it succeeded.
//
// execute_script(script, is_file, callback): an empty script succeeds
// without running anything. Otherwise the script runs as a child process:
// the text through "/bin/sh -c" (is_file false), or the executable file it
// names with no arguments (is_file true). Its standard input is /dev/null,
// it runs in a session of its own, with the default signal dispositions and
// an empty signal mask, and inherits no descriptor beyond 0, 1 and 2. With a
// callback, each line of its standard output is passed to it at LM_INFO and
// each line of its standard error at LM_WARNING (without the line break;
// lines longer than 64 KiB arrive in pieces); without one its output is
// discarded. True when the script exits with status 0.
//
// Time limit: CORVANTA_SCRIPT_TIMEOUT seconds (a positive integer; otherwise
// 3600). A script still running then is failed: its session gets SIGTERM and,
// 2 seconds later, SIGKILL. Once the script itself has exited, output still
// arriving from processes it left behind is read for up to 200 ms more. The
// child is always reaped before the call returns. The script text is never
// logged (it may carry credentials).
//
// Reentrant: concurrent calls run their scripts independently; the callback
// runs on the calling thread.
#pragma once

#include "host/framework/servant.h"

#include <string>

namespace corvanta {

constexpr unsigned SCRIPT_TIMEOUT_DEFAULT = 3600;

bool execute_script(const std::string& script, bool is_file, const Log_Msg_Callback& callback);

// The time limit execute_script applies now, in seconds.
unsigned script_timeout_seconds();

}  // namespace corvanta
