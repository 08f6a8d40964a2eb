#pragma once
// One automatic connection per modem. A running "tarn_modem ... connect-auto" keeps its pid in
// "/var/run/tarn_modem/connect-auto.<bus>.pid" and holds an exclusive flock on that file for as
// long as it lives; the kernel drops the lock however the process ends, so a locked file always
// means a live run. A pid is only ever signalled after /proc/<pid>/cmdline shows it is this
// program's connect-auto for that bus.
#include <sys/types.h>

#include <string>

#include "platform/fd.h"

// Router path of the bus's pid file; "" for a bus that is no file name.
std::string connect_auto_pid_path(const std::string& bus);

// True when the process's command line (/proc/<pid>/cmdline, read as tarn_modem reads its
// arguments) is tarn_modem's "connect-auto" for bus.
bool is_connect_auto_of(pid_t pid, const std::string& bus);

// The pid of the bus's running connect-auto: its pid file is locked and names a process that
// is_connect_auto_of that bus. 0 when none runs (or a run that has only just taken the lock has
// not written its pid yet).
pid_t running_connect_auto(const std::string& bus);

// Ends the bus's running connect-auto, if any (SIGTERM, SIGKILL after 3 s), and waits up to
// 10 s for its lock to go. True when no run of the bus is left; false when one still holds
// the lock, or a holder is no connect-auto of the bus (it is left alone).
bool end_connect_auto(const std::string& bus);

// For the connect-auto command itself: ends the bus's running one as end_connect_auto does,
// takes the lock and writes its own pid. The locked file, to be kept open for the whole run;
// an invalid descriptor when the file cannot be made or the lock is not had within 30 s.
UniqueFd claim_connect_auto(const std::string& bus);
