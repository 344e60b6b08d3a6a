#include "cadence.h"
#include "portability.h"
#include "relay.h"

int main(int /*argc*/, char** /*argv*/)
{
    if (!relay::Init()) {
        // A relay built with TCP port 0 is switched off, which is not a failure.
        return relay::TCPPort == 0 ? 0 : 1;
    }
    // The start-up pass runs now; the main loop's first comes a second later.
    int64_t due = relay::MonotonicNow();
    int64_t began = due;
    for (;;) {
        due = relay::NextPass(due, began, relay::DatagramWaits());
        relay::SleepUntil(due);
        began = relay::MonotonicNow();
        relay::Poll();
    }
}
