// The real binary, each test in a network namespace of its own where port 10110 is free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hold_shim.h"
#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t Port = 10110;

std::vector<std::string> Split(const std::string& list)
{
    std::vector<std::string> words;
    std::stringstream in(list);
    for (std::string word; std::getline(in, word, ' ');) {
        if (!word.empty()) {
            words.push_back(word);
        }
    }
    return words;
}

// What the end-to-end tests preload into the relay (hold_shim.cpp): nothing, the holds, or passes
// a hundred times a second.
enum class Shim { None, Held, Fast };

// The arguments that run a binary built here, through the emulator of a cross build, with the
// environment given (the emulator's -E, or set in this process once forked).
std::vector<std::string> Command(const std::string& binary, const std::vector<std::string>& env)
{
    std::vector<std::string> args = Split(RELAY_EMULATOR);
    for (const std::string& variable : env) {
        if (!args.empty()) {
            args.insert(args.end(), {"-E", variable});
        } else {
            putenv(strdup(variable.c_str()));
        }
    }
    args.push_back(binary);
    return args;
}

[[noreturn]] void Exec(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// One run of the relay binary, its standard output and error read through pipes.
class Relay {
public:
    explicit Relay(const std::string& binary = RELAY_BINARY, Shim shim = Shim::None)
    {
        int out[2], err[2], tell[2], wait[2];
        if (pipe(out) || pipe(err) || pipe(tell) || pipe(wait)) {
            throw std::runtime_error("pipe");
        }
        std::vector<std::string> env;
        if (shim != Shim::None) {
            env.push_back(std::string("LD_PRELOAD=") + RELAY_HOLD_SHIM);
        }
        if (shim == Shim::Fast) {
            env.push_back("RELAY_SHIM_FAST=1");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            dup2(tell[1], HoldTell);
            dup2(wait[0], HoldWait);
            for (int fd = 3; fd < 1024; fd++) {
                if (fd != HoldTell && fd != HoldWait) {
                    close(fd);
                }
            }
            Exec(Command(binary, env));
        }
        out_ = out[0];
        err_ = err[0];
        tell_ = tell[0];
        go_ = wait[1];
        for (int fd : {out[1], err[1], tell[1], wait[0]}) {
            close(fd);
        }
    }

    ~Relay()
    {
        Kill();
        for (int fd : {out_, err_, tell_, go_}) {
            close(fd);
        }
    }

    // Standard error so far, read until it holds `want` or the time-out passed.
    std::string ErrUntil(const std::string& want, int timeout_ms = 5000)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (err_text_.find(want) == std::string::npos && Clock::now() < deadline) {
            err_text_ += support::ReadBytes(err_, 1, 50);
        }
        return err_text_;
    }

    // All of standard error, once the relay has ended.
    std::string ErrToEnd()
    {
        for (std::string more; !(more = support::ReadBytes(err_, 4096, 2000)).empty();) {
            err_text_ += more;
        }
        return err_text_;
    }

    // The exit status, or -1 if the relay still runs after the time-out.
    int Wait(int timeout_ms = 5000)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!exited_ && Clock::now() < deadline) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            } else {
                usleep(10000);
            }
        }
        return exited_ ? status_ : -1;
    }

    std::string Out() { return support::ReadBytes(out_, 4096, 100); }

    void Kill()
    {
        if (!exited_) {
            kill(pid_, SIGKILL);
            Wait();
        }
    }

    // Where the preloaded shim holds the relay ('L' after listen, 'S' at the first sleep).
    char Held()
    {
        std::string where = support::ReadBytes(tell_, 1);
        return where.empty() ? '?' : where[0];
    }
    void Go() { ASSERT_EQ(write(go_, "g", 1), 1); }

private:
    pid_t pid_;
    int out_, err_, tell_, go_;
    std::string err_text_;
    bool exited_ = false;
    int status_ = -1;
};

// Connects to the relay's port once it listens.
int ConnectWhenListening()
{
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        try {
            return support::Connect(Port);
        } catch (const std::runtime_error&) {
            if (Clock::now() > deadline) {
                throw;
            }
            usleep(10000);
        }
    }
}

// A socket of the given type bound to the relay's port on every address.
int TakePort(int type)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(Port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        throw std::runtime_error("cannot take the relay's port");
    }
    return fd;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!support::EnterPrivateNetwork(why)) {
            if (std::getenv("RELAY_REQUIRE_NETNS")) {
                FAIL() << why;
            }
            GTEST_SKIP() << why;
        }
    }
};

TEST_F(EndToEnd, TakenTcpPortEndsStartUpWithItsMessage)
{
    int holder = TakePort(SOCK_STREAM);
    ASSERT_EQ(listen(holder, 1), 0);
    Relay relay;
    EXPECT_EQ(relay.Wait(), 1);
    EXPECT_EQ(relay.ErrToEnd(), "bind(sock) failed Port 10110 Error 98");
    close(holder);
}

TEST_F(EndToEnd, TakenUdpPortEndsStartUpWithItsMessage)
{
    int holder = TakePort(SOCK_DGRAM);
    Relay relay;
    EXPECT_EQ(relay.Wait(), 1);
    EXPECT_EQ(relay.ErrToEnd(), "Bind Failed for UDP port 10110 - error code = 98\r\n");
    close(holder);
}

TEST_F(EndToEnd, SwitchedOffBuildExitsAtOnceSayingNothing)
{
    Relay relay(RELAY_OFF_BINARY);
    EXPECT_EQ(relay.Wait(), 0);
    EXPECT_EQ(relay.ErrToEnd() + relay.Out(), "");
}

TEST_F(EndToEnd, RestartBindsWhileEarlierConnectionsAreClosing)
{
    const std::string connected = "Connected Session 1 from 127.0.0.1\r\n";
    auto first = std::make_unique<Relay>();
    int old_client = ConnectWhenListening();
    ASSERT_EQ(first->ErrUntil(connected), connected);
    first.reset();  // killed: its end of the connection is left closing

    Relay second;
    int client = ConnectWhenListening();
    EXPECT_EQ(second.ErrUntil(connected), connected);
    EXPECT_EQ(second.Wait(0), -1) << "the restarted relay is still running";
    close(client);
    close(old_client);
}

TEST_F(EndToEnd, DatagramsLeaveOnePerSecondInOrderAndClientTextIsLogged)
{
    const std::string connected = "Connected Session 1 from 127.0.0.1\r\n";
    Relay relay;
    int client = ConnectWhenListening();
    ASSERT_EQ(relay.ErrUntil(connected), connected);

    support::SendDatagram(Port, "$GPGGA,1*00\r\n");
    support::SendDatagram(Port, "$GPGGA,2*00\r\n");
    std::string first = support::ReadBytes(client, 13);
    auto first_at = Clock::now();
    std::string second = support::ReadBytes(client, 13);
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_at);
    EXPECT_EQ(first + second, "$GPGGA,1*00\r\n$GPGGA,2*00\r\n");
    EXPECT_GE(gap.count(), 500) << "both datagrams left in the same pass";
    EXPECT_LE(gap.count(), 2000);

    const std::string logged = connected + "100% fine\r\n";
    send(client, "100% fine\r\n", 11, 0);
    EXPECT_EQ(relay.ErrUntil(logged), logged);
    close(client);
    EXPECT_EQ(relay.ErrUntil(logged + "Session 1 Disconnected\r\n"),
              logged + "Session 1 Disconnected\r\n");
}

TEST_F(EndToEnd, StartUpPassAdmitsAClientBeforeTheMainLoopRuns)
{
    Relay relay(RELAY_BINARY, Shim::Held);
    ASSERT_EQ(relay.Held(), 'L');
    int client = support::Connect(Port);  // queued before any pass
    relay.Go();
    ASSERT_EQ(relay.Held(), 'S');  // the main loop now waits at its first sleep until told
    const std::string connected = "Connected Session 1 from 127.0.0.1\r\n";
    EXPECT_EQ(relay.ErrUntil(connected), connected);

    relay.Go();
    support::SendDatagram(Port, "$GPZDA*00\r\n");
    EXPECT_EQ(support::ReadBytes(client, 11), "$GPZDA*00\r\n");
    close(client);
}

// nmea-relay-check, run as the owner runs it, against the real relay. No systemctl on its path:
// the test's relay is started by hand, whatever this machine's systemd holds.
struct CheckRun {
    int status = -1;
    std::string out;
};

CheckRun RunCheck(int seconds)
{
    int out[2];
    if (pipe(out)) {
        throw std::runtime_error("pipe");
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<std::string> args = Command(RELAY_CHECK_BINARY, {"PATH=/nonexistent"});
        args.insert(args.end(), {"--seconds", std::to_string(seconds)});
        Exec(args);
    }
    close(out[1]);
    CheckRun run;
    for (std::string more; !(more = support::ReadBytes(out[0], 4096, 15000)).empty();) {
        run.out += more;
    }
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string LastLine(const std::string& text)
{
    size_t end = text.find_last_not_of('\n');
    size_t begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

// A sentence of the given body, with its checksum and line end.
std::string Sentence(const std::string& body)
{
    unsigned sum = 0;
    for (char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// Numbered datagrams at a steady rate from a thread of the test, until told to stop; the third
// carries `extra` too.
class Sender {
public:
    Sender(int per_second, int count, const std::string& extra = "")
        : thread_([this, per_second, count, extra] {
              for (int i = 0; i < count && !stop_; i++) {
                  support::SendDatagram(Port, Sentence("GPRMC," + std::to_string(i) + ",A") +
                                                  Sentence("IIMWV,045.0,R,10.5,N,A") +
                                                  (i == 2 ? extra : ""));
                  sent_++;
                  std::this_thread::sleep_for(std::chrono::milliseconds(1000 / per_second));
              }
          })
    {
    }
    ~Sender()
    {
        stop_ = true;
        thread_.join();
    }
    int Sent() const { return sent_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

TEST_F(EndToEnd, CheckSeesAWorkingFeedAndCountsABadChecksum)
{
    Relay relay;
    ConnectWhenListening();  // the listener is up; this client stays, and is listed
    Sender sender(1, 8, "$GPGGA,1*00\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    CheckRun run = RunCheck(4);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(LastLine(run.out).rfind("OK: working: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("TCP 10110 nmea-relay (pid "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("clients   1 connected: 127.0.0.1:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": GPGGA GPRMC IIMWV; 1 with a bad checksum, 0 without a line end"),
              std::string::npos)
        << run.out;
}

TEST_F(EndToEnd, CheckFindsAFastSenderLateByAboutItsBacklog)
{
    Relay relay;
    int client = ConnectWhenListening();
    ASSERT_NE(relay.ErrUntil("Connected Session 1").find("Connected Session 1"), std::string::npos);
    Sender sender(10, 200);  // ten a second for 20 s
    std::this_thread::sleep_for(std::chrono::seconds(15));
    CheckRun run = RunCheck(4);
    int sent = sender.Sent();
    // What the relay passed on so far: every datagram that reached the test's client.
    std::string received = support::ReadBytes(client, 1 << 20, 500);
    int relayed = 0;
    for (size_t at = 0; (at = received.find("$GPRMC,", at)) != std::string::npos; at++) {
        relayed++;
    }
    int backlog = sent - relayed;
    EXPECT_EQ(run.status, 1) << run.out;
    ASSERT_EQ(LastLine(run.out).rfind("WARNING: late: ", 0), 0u) << run.out;
    size_t about = run.out.find("the feed runs about ");
    ASSERT_NE(about, std::string::npos) << run.out;
    int behind = std::atoi(run.out.c_str() + about + 20);
    std::printf("measured: %d sent, %d relayed, backlog %d; the check says %d s behind\n", sent,
                relayed, backlog, behind);
    EXPECT_GE(behind * 2, backlog) << run.out;
    EXPECT_LE(behind, backlog * 2) << run.out;
    close(client);
}

TEST_F(EndToEnd, CheckTellsASilentSenderFromNoRelayAndAnotherProgram)
{
    CheckRun none = RunCheck(1);
    EXPECT_EQ(none.status, 2) << none.out;
    EXPECT_EQ(LastLine(none.out),
              "CRITICAL: the relay is not running: nothing listens on TCP 10110 (README: "
              "\"The relay is not running\")")
        << none.out;

    int holder = TakePort(SOCK_STREAM);
    ASSERT_EQ(listen(holder, 1), 0);
    CheckRun held = RunCheck(1);
    EXPECT_EQ(held.status, 2) << held.out;
    EXPECT_NE(LastLine(held.out).find("CRITICAL: port 10110 is held by another program: "),
              std::string::npos)
        << held.out;
    EXPECT_NE(held.out.find("(pid " + std::to_string(getpid()) + "), TCP"), std::string::npos)
        << held.out;
    close(holder);

    Relay relay;
    ConnectWhenListening();
    CheckRun silent = RunCheck(2);
    EXPECT_EQ(silent.status, 2) << silent.out;
    EXPECT_EQ(LastLine(silent.out)
                  .rfind("CRITICAL: nothing arrives: the relay runs but got no datagram in 2 s", 0),
              0u)
        << silent.out;
}

TEST_F(EndToEnd, CheckFindsNoRoomWith64Clients)
{
    Relay relay(RELAY_BINARY, Shim::Fast);
    std::vector<int> clients{ConnectWhenListening()};
    // One at a time, each admitted before the next: a connection beyond the listener's backlog
    // would wait for a retransmission.
    while (clients.size() < 64) {
        ASSERT_NE(relay.ErrUntil("Connected Session " + std::to_string(clients.size()) + " from")
                      .find("Connected Session " + std::to_string(clients.size()) + " from"),
                  std::string::npos);
        clients.push_back(support::Connect(Port));
    }
    ASSERT_NE(
        relay.ErrUntil("Connected Session 64 from 127.0.0.1\r\n").find("Connected Session 64 from"),
        std::string::npos);
    CheckRun run = RunCheck(1);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(
        LastLine(run.out),
        "WARNING: no room: 64 clients are connected, the most the relay serves; a new one gets "
        "nothing until one leaves (README: \"No room\")")
        << run.out;
    for (int fd : clients) {
        close(fd);
    }
}

}  // namespace
