#include "report.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace check {

const char* StatusName(Status status)
{
    static const char* const names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
    return names[status];
}

std::string Reason(int error)
{
    return std::generic_category().message(error);
}

bool Range::Parse(const std::string& given)
{
    text = given;
    std::string rest = given;
    inside = !rest.empty() && rest[0] == '@';
    rest.erase(0, inside);
    size_t colon = rest.find(':');
    std::string low_text = colon == std::string::npos ? "0" : rest.substr(0, colon);
    std::string high_text = colon == std::string::npos ? rest : rest.substr(colon + 1);
    char* end = nullptr;
    low_bound = low_text != "~" && !low_text.empty();
    low = low_bound ? std::strtod(low_text.c_str(), &end) : 0;
    if (low_bound && *end != '\0') {
        return false;
    }
    high_bound = !high_text.empty();
    high = high_bound ? std::strtod(high_text.c_str(), &end) : 0;
    return !rest.empty() && (!high_bound || *end == '\0') &&
           (!low_bound || !high_bound || low <= high);
}

bool Range::Alerts(double value) const
{
    if (text.empty()) {
        return false;
    }
    bool within = (!low_bound || value >= low) && (!high_bound || value <= high);
    return inside ? within : !within;
}

void Report::Say(const std::string& what, const std::string& text)
{
    lines_ << what << std::string(what.size() < 10 ? 10 - what.size() : 1, ' ') << text << "\n";
}

void Report::Perf(const std::string& label, const std::string& value, const std::string& thresholds)
{
    perf_ << (perf_.tellp() > 0 ? " " : "") << label << "=" << value << thresholds;
}

int Report::Finish(Status status, const std::string& verdict)
{
    std::string perf = perf_.str();
    std::printf("%s: %s%s%s\n", StatusName(status), verdict.c_str(), perf.empty() ? "" : " | ",
                perf.c_str());
    if (!brief_) {
        std::fputs(lines_.str().c_str(), stdout);
    }
    std::fflush(stdout);
    return status;
}

namespace {

using Clock = std::chrono::steady_clock;

int Limit = 10;
long long DeadlineMs = 0;  // on the steady clock; set by LimitTo
// The line the alarm prints, made ready at each stage: the handler may only write it. Two
// buffers, so that the one the handler may be reading is never the one being written.
char Lines[2][256];
std::atomic<int> Ready{0};
const char* Doing = "started";
long long DoingSinceMs = 0, SlowestMs = -1;
std::string Slowest;

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

void OutOfTime(int /*signal*/)
{
    const char* line = Lines[Ready.load()];
    size_t length = 0;
    while (line[length] != '\0') {
        length++;
    }
    ssize_t written = write(1, line, length);
    static_cast<void>(written);
    _exit(Unknown);
}

}  // namespace

void LimitTo(int seconds)
{
    Limit = seconds;
    DeadlineMs = NowMs() + seconds * 1000LL;
    DoingSinceMs = NowMs();
    Stage("started");
    signal(SIGALRM, OutOfTime);
    alarm(static_cast<unsigned>(seconds));
}

void Stage(const char* doing)
{
    const long long now = NowMs();
    if (now - DoingSinceMs > SlowestMs) {
        SlowestMs = now - DoingSinceMs;
        Slowest = Doing;
    }
    Doing = doing;
    DoingSinceMs = now;
    int next = 1 - Ready.load();
    std::snprintf(Lines[next], sizeof Lines[next],
                  "UNKNOWN: the check's time limit of %d s ran out while it %s (-t SECONDS sets "
                  "the limit)\n",
                  Limit, doing);
    Ready = next;
}

std::string SlowestStage()
{
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", static_cast<double>(SlowestMs) / 1000);
    return "the check took " + std::string(took) + " s while it " + Slowest;
}

int LeftMs()
{
    return static_cast<int>(std::max(DeadlineMs - NowMs() - 500, 0LL));
}

}  // namespace check
