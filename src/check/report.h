// The check's output in the monitoring plugins' form: the first line is the status, the verdict
// and the performance data ("OK: working: ... | behind=0s;2;;0 ..."), the details follow, one
// finding a line. The exit status is the plugins': 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
#pragma once

#include <sstream>
#include <string>

namespace check {

enum Status { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

const char* StatusName(Status status);

// A verdict: its status, its kind (the watch tells a change of kind) and its text.
struct Verdict {
    Status status = Unknown;
    std::string kind, text;
};

// The system's text for an error number.
std::string Reason(int error);

// A figure to one decimal ("%g": seconds as a person writes them, 2 or 2.5); a count of things.
std::string Fixed(double value, const char* format = "%.1f");
std::string Plural(size_t n, const std::string& one, const std::string& many);

// A threshold range as the plugins write it: "10" (alert above 10), "10:" (below 10), "~:10",
// "10:20" (outside), "@10:20" (inside). An empty range never alerts.
struct Range {
    std::string text;
    double low = 0, high = 0;
    bool low_bound = false, high_bound = false, inside = false;
    bool Parse(const std::string& given);
    bool Alerts(double value) const;
};

class Report {
public:
    explicit Report(bool brief) : brief_(brief) {}
    // A finding: a word or two, then what was found.
    void Say(const std::string& what, const std::string& text);
    void Perf(const std::string& label, const std::string& value,
              const std::string& thresholds = ";;;0");
    // Prints the status line, then the findings, and returns the exit status.
    int Finish(const Verdict& verdict);

private:
    bool brief_;
    std::ostringstream lines_, perf_;
};

// The whole check runs within a time limit: past it, one UNKNOWN line names the stage it was in,
// and the check exits 3. Each stage says what the check is doing, for that line.
void LimitTo(int seconds);
void Stage(const char* doing);
// What is left of the limit, in milliseconds, less a margin to report in.
int LeftMs();

}  // namespace check
