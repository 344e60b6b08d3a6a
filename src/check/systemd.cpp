/*
 * Asks systemctl show about the relay's four units in one call and fills a Service. RunFor spawns
 * the program with its output and error on one pipe, reads until end of file or the limit, and
 * kills it if it is still running. ParseShow splits the text into one map per unit at blank lines,
 * and AskSystemd reads those maps in the order the units were passed: service, retry,
 * announcement, watch. Only a timeout returns false; a systemctl that fails leaves `answered`
 * false with its reason in `why`.
 */
#include "verdict.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "report.h"
#include "settings.h"

namespace check {

namespace {

using Unit = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// `finished` means end of output (or a pipe or spawn failure) came before the limit; `status`
// stays -1 until the child is reaped.
struct Run {
    bool finished = false;
    int status = -1;
    std::string out;  // its standard output and error
};

// Runs a program with its output read into the result, killed past the limit.
Run RunFor(std::vector<std::string> args, int limit_ms)
{
    // The pointers point into `args`' own strings, so `args` must outlive the spawn; the extra
    // slot stays null to end argv.
    std::vector<char*> argv(args.size() + 1, nullptr);
    std::transform(args.begin(), args.end(), argv.begin(),
                   [](std::string& arg) { return arg.data(); });
    Run run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        run.finished = true;
        run.out = "pipe: " + Reason(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that read returns end of file once the child exits.
    close(out[1]);
    auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    pollfd p{out[0], POLLIN, 0};
    // Polls with the time left plus 1 ms. A poll timeout yields no data and loops until the
    // deadline; end of file or a failed read ends the loop as finished.
    for (bool open = spawned == 0; open && Clock::now() < end;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        char chunk[4096];
        ssize_t n = poll(&p, 1, static_cast<int>(left.count()) + 1) == 1
                        ? read(out[0], chunk, sizeof chunk)
                        : 1;
        run.out.append(chunk, static_cast<size_t>(p.revents && n > 0 ? n : 0));
        open = n > 0;
        run.finished = !open;
    }
    close(out[0]);
    if (spawned != 0) {
        run.finished = true;
        run.out = argv[0] + std::string(": ") + Reason(spawned);
        return run;
    }
    if (!run.finished) {
        // A child still running past the limit is killed; waitpid reaps it either way.
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal maps to 128 plus its number, so SIGKILL gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// systemctl show's KEY=VALUE lines, a blank line between units.
std::vector<Unit> ParseShow(const std::string& text)
{
    // Lines before the first blank line land in the first map; lines without '=' are skipped.
    std::vector<Unit> units(1);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t equals = line.find('=');
        if (line.empty()) {
            units.emplace_back();
        } else if (equals != std::string::npos) {
            units.back()[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return units;
}

// A unit that failed for good says why in its own journal lines; the result points there.
std::string Running(Unit& unit, const char* name)
{
    // Takes a non-const map because operator[] inserts an empty value for a missing key.
    return unit["LoadState"] == "masked"     ? "masked"
           : unit["ActiveState"] == "active" ? "running"
           : unit["ActiveState"] == "failed"
               ? "failed (" + unit["Result"] + ", exit status " + unit["ExecMainStatus"] +
                     "; systemctl status " + name + " says why)"
               : unit["ActiveState"];
}

}  // namespace

bool AskSystemd(int limit_ms, Service& s)
{
    Run run = RunFor(
        {"systemctl", "show",
         "--property=LoadState,ActiveState,SubState,UnitFileState,Result,MainPID,ExecMainStatus",
         relay::ServiceUnit, relay::RetryUnit, relay::AnnounceUnit, relay::WatchUnit},
        limit_ms);
    if (!run.finished) {
        return false;
    }
    std::vector<Unit> units = ParseShow(run.out);
    // Any count but four means the units cannot be matched to their names; the first output line,
    // or the exit status, becomes `why`.
    if (run.status != 0 || units.size() != 4) {
        std::string said = run.out.substr(0, run.out.find('\n'));
        s.why =
            said.empty() ? "systemctl show exited with status " + std::to_string(run.status) : said;
        return true;
    }
    s.answered = true;
    s.loaded = units[0]["LoadState"] == "loaded";
    s.masked = units[0]["LoadState"] == "masked";
    s.active = units[0]["ActiveState"];
    s.sub = units[0]["SubState"];
    s.file_state = units[0]["UnitFileState"];
    s.enabled = s.loaded && s.file_state == "enabled";
    // strtol gives 0 for an empty or non-numeric MainPID, which is also the value for no process.
    s.main_pid =
        s.loaded ? static_cast<int>(std::strtol(units[0]["MainPID"].c_str(), nullptr, 10)) : 0;
    s.retrying = units[1]["ActiveState"] == "active";
    s.announcement = Running(units[2], relay::AnnounceUnit);
    s.watch = Running(units[3], relay::WatchUnit);
    return true;
}

}  // namespace check
