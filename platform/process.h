#pragma once
// Starting other programs.
//
// Absolute program paths in command lines and argument vectors are router paths and are mapped
// with root_path(): "/etc/init.d/led restart" starts <root>/etc/init.d/led. Bare command names
// ("mwan3", "killall", "ps") are looked up on the caller's PATH.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/function_ref.h"

// Runs a shell line fully detached (own session, standard streams on /dev/null, no zombie) and
// returns at once. Only for fixed command lines: never put request values into it.
int fork_exec(std::string_view line);

// Commands of the vendor's board that a stock OpenWrt may lack (pivlink, mwan3, the switch,
// upgrade and TTL scripts): true when the program is there, an absolute router path under the
// root or a bare name on PATH. Otherwise logs "<command> is not installed: <what> skipped"
// and gives false.
bool router_command_present(std::string_view command, std::string_view what);

// Starts a program without a shell, each argument passed unchanged, fully detached like
// fork_exec. argv[0] is the program. 0 when the program was started, -1 otherwise (an absolute
// program that is not installed is logged as skipped).
int spawn_detached(const std::vector<std::string>& argv);
// The same for a braced list of texts ({"/usr/bin/switch_sim_slot", bus, "update"}): the texts
// are copied into strings once in here instead of at every call site.
int spawn_detached(std::initializer_list<std::string_view> argv);

// Runs job in a fully detached child (own session, standard streams on /dev/null, nothing else
// open, no zombie) and returns at once: 0 when the child was started. The child is a copy of a
// possibly multi-threaded process, so job may only make async-signal-safe calls (open, write,
// fork, execv, waitpid, _exit). For jobs of several steps that carry request values.
int run_detached(function_ref<void()> job);

// Runs a shell line, waits for it, and leaves at most size-1 bytes of its standard output in
// out (empty when there is none). Returns the exit status, or -1 when it could not be run.
int getShellCommandReturn(std::string_view line, std::string& out, size_t size);

// Runs a program without a shell and waits at most timeout_ms (negative: no limit; the child is
// killed with SIGKILL when it outlives the limit). Leaves at most size-1 bytes of its standard
// output in out. Returns the exit status, or -1 when it could not be run or was killed.
int run_argv_capture(const std::vector<std::string>& argv, std::string& out, size_t size,
                     int timeout_ms);
// The same for a braced list of texts, copied once in here.
int run_argv_capture(std::initializer_list<std::string_view> argv, std::string& out, size_t size,
                     int timeout_ms);

// The shell line with every absolute program path in command position (line start, after ";",
// "&&", "||", "|", "&", "(", and after keywords such as "then" or "do") put under the root.
// Arguments, redirection targets and quoted words stay as they are. Unchanged when the root is
// "/". fork_exec and getShellCommandReturn apply it.
std::string map_command_line(std::string_view line);
