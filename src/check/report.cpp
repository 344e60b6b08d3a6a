/*
 * Formats the check's output, parses and applies the plugins' threshold ranges, and enforces the
 * check's time limit. Report holds findings and performance data in two buffers until Finish
 * prints the status line, then the findings unless brief. LimitTo must run first: it prebuilds the
 * out-of-time line, sets the steady-clock deadline that LeftMs counts down to, and arms SIGALRM,
 * whose handler writes the stage that Stage last set.
 */
#include "report.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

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

std::string Fixed(double value, const char* format)
{
    char text[32];
    // Rounds to one decimal first, so "%g" prints 2.46 as 2.5 and 2.04 as 2.
    std::snprintf(text, sizeof text, format, std::round(value * 10) / 10);
    return text;
}

std::string Plural(size_t n, const std::string& one, const std::string& many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// `text` is kept even when parsing fails. "10" has no colon, so low becomes 0 and high 10, and
// Alerts(12) and Alerts(-1) both alert. "~:10" has no low bound, and "10:" has no high one. An
// empty string, or a low above the high, is refused.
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
    const bool within = (!low_bound || value >= low) && (!high_bound || value <= high);
    // A plain range alerts outside its bounds and an "@" range inside them.
    return !text.empty() && inside == within;
}

void Report::Say(const std::string& what, const std::string& text)
{
    // Pads the label to ten columns with at least one space, so "service" gets three.
    lines_ << what << std::string(what.size() < 10 ? 10 - what.size() : 1, ' ') << text << "\n";
}

void Report::Perf(const std::string& label, const std::string& value, const std::string& thresholds)
{
    perf_ << (perf_.tellp() > 0 ? " " : "") << label << "=" << value << thresholds;
}

int Report::Finish(const Verdict& verdict)
{
    std::string perf = perf_.str();
    std::printf("%s: %s%s%s\n", StatusName(verdict.status), verdict.text.c_str(),
                perf.empty() ? "" : " | ", perf.c_str());
    if (!brief_) {
        std::fputs(lines_.str().c_str(), stdout);
    }
    std::fflush(stdout);
    return verdict.status;
}

namespace {

using Clock = std::chrono::steady_clock;

// Zero until LimitTo runs, so LeftMs returns 0 before then.
long long DeadlineMs = 0;  // on the steady clock; set by LimitTo
// What the alarm writes: the limit's words, then the stage, a literal: all ready to write.
char OutOfTimeLine[96];
std::atomic<const char*> Doing{"started"};

long long NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// Uses only write and _exit, which are async-signal-safe; that is why the line is built in LimitTo
// and Doing points at a literal.
void OutOfTime(int /*signal*/)
{
    const char* const parts[] = {OutOfTimeLine, Doing.load(), " (-t SECONDS sets the limit)\n"};
    for (const char* part : parts) {
        ssize_t written = write(1, part, std::strlen(part));
        static_cast<void>(written);
    }
    _exit(Unknown);
}

}  // namespace

void LimitTo(int seconds)
{
    std::snprintf(OutOfTimeLine, sizeof OutOfTimeLine,
                  "UNKNOWN: the check's time limit of %d s ran out while it ", seconds);
    DeadlineMs = NowMs() + seconds * 1000LL;
    signal(SIGALRM, OutOfTime);
    alarm(static_cast<unsigned>(seconds));
}

void Stage(const char* doing)
{
    Doing = doing;
}

int LeftMs()
{
    // Keeps 500 ms back to print the verdict: with a 10 s limit and 3.2 s used, it returns 6300.
    return static_cast<int>(std::max(DeadlineMs - NowMs() - 500, 0LL));
}

}  // namespace check
