#pragma once
// The commands the service runs on its host's service manager, each in one
// place with its argument list and the outputs it discards, and each through
// command_runner() (core/processes/process.hpp), which bounds its time: a command that
// cannot be started, whose status is lost or that hangs past its time limit
// throws CommandError.
//
// nginx runs either as the service "nginx" or, when its debug build is the
// one running, as "nginx-debug": the shared installer's reload and the
// management interface's reload and restart address whichever answers.
#include <string>
#include <string_view>
#include <vector>

namespace orv::core {

// "service nginx-debug status", both outputs discarded: true when it exits
// with 0.
bool nginx_debug_running();

// `command` with every "nginx" replaced by "nginx-debug", so that
// "service nginx reload" addresses the debug build.
std::string nginx_debug_form(std::string_view command);

// The words of `command`, split at runs of white space.
std::vector<std::string> command_words(std::string_view command);

// Runs an nginx command given as text ("service nginx reload", or its
// nginx-debug form) split at white space, both outputs discarded; returns its
// exit status.
int run_service_command(std::string_view command);

// The interpreter's wording of a command that ended with a status other than
// 0: "Command '['service', 'nginx', 'reload']' returned non-zero exit
// status 1."
std::string nonzero_exit_text(const std::vector<std::string>& words, int status);

// "service api_firewall status", standard output discarded (its standard
// error reaches the service's own, bounded): its exit status, 0 while it
// runs.
int api_firewall_status();

// "service api_firewall restart", both outputs discarded; its exit status is
// not looked at.
void restart_api_firewall();

// The service's self-restart: waits 5 s, then runs "service orv_main
// restart", standard output discarded (its standard error is the service's
// own: the service it starts may inherit it), and ignores its status. The
// caller logs the restart line first.
void restart_service();

}  // namespace orv::core
