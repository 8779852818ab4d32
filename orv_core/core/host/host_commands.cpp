/*
 * Wraps the service commands run through command_runner, which returns their exit status.
 * nginx_debug_form rewrites a command so that it names nginx-debug instead of nginx.
 */
#include "orv_core/core/host/host_commands.hpp"

#include "orv_core/core/processes/process.hpp"
#include "orv_core/core/settings/clock.hpp"
#include "orv_core/core/text/text.hpp"

namespace orv::core {

bool nginx_debug_running() {
    return command_runner()({"service", "nginx-debug", "status"}, Discard::StdoutAndStderr) == 0;
}

std::string nginx_debug_form(std::string_view command) {
    static constexpr std::string_view kFrom = "nginx";
    std::string out;
    size_t pos = 0;
    // Every "nginx" is replaced, from left to right and without overlap: "service nginx reload"
    // becomes "service nginx-debug reload".
    for (size_t hit; (hit = command.find(kFrom, pos)) != std::string_view::npos; pos = hit + kFrom.size()) {
        out.append(command.substr(pos, hit - pos));
        out.append("nginx-debug");
    }
    out.append(command.substr(pos));
    return out;
}

std::vector<std::string> command_words(std::string_view command) { return split_ws(command); }

int run_service_command(std::string_view command) {
    return command_runner()(command_words(command), Discard::StdoutAndStderr);
}

std::string nonzero_exit_text(const std::vector<std::string>& words, int status) {
    return "Command '" + argument_list_text(words) + "' returned non-zero exit status " + std::to_string(status) +
           ".";
}

// Only stdout is discarded here, so the query's stderr is not discarded with it.
int api_firewall_status() { return command_runner()({"service", "api_firewall", "status"}, Discard::Stdout); }

void restart_api_firewall() {
    // The restart's exit status is ignored.
    command_runner()({"service", "api_firewall", "restart"}, Discard::StdoutAndStderr);
}

void restart_service() {
    // The pause comes before the restart; the restart keeps its stderr, and its exit status is
    // ignored.
    sleep_for(5);
    command_runner()({"service", "orv_main", "restart"}, Discard::StdoutKeepingStderr);
}

}  // namespace orv::core
