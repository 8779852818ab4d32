#pragma once
// The service manager's nginx commands, shared by the shared installer's
// reload and the management interface's reload and restart: nginx runs either
// as the service "nginx" or, when its debug build is the one running, as
// "nginx-debug". Both commands go through command_runner() with standard
// output and standard error discarded, and wait without a time limit.
#include <string>
#include <string_view>
#include <vector>

namespace orv::core {

// The status query "service nginx-debug status": true when it exits with 0.
// Throws CommandError when `service` cannot be started.
bool nginx_debug_running();

// `command` with every "nginx" replaced by "nginx-debug", so that
// "service nginx reload" addresses the debug build.
std::string nginx_debug_form(std::string_view command);

// The words of `command`, split at runs of white space.
std::vector<std::string> command_words(std::string_view command);

// Runs `command` split at white space; returns its exit status. Throws
// CommandError when it cannot be started.
int run_service_command(std::string_view command);

// The interpreter's wording of a command that ended with a status other than
// 0: "Command '['service', 'nginx', 'reload']' returned non-zero exit
// status 1."
std::string nonzero_exit_text(const std::vector<std::string>& words, int status);

}  // namespace orv::core
