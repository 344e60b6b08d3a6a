// What systemd says of the relay's units, asked through systemctl within a time limit.
#pragma once

#include <string>

namespace check {

struct Service {
    bool answered = false;  // systemd answered; otherwise `why` says what systemctl said
    bool loaded = false, masked = false, enabled = false, retrying = false;
    std::string active, sub, file_state, announcement, watch, why;
    int main_pid = 0;
};

// Asks systemctl show, waiting at most `limit_ms`. False when systemctl did not answer in time;
// a systemctl that answers with an error (no systemd here) is an answer, with its reason in `why`.
bool AskSystemd(int limit_ms, Service& service);

}  // namespace check
