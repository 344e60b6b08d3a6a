// The real binary, each test in a network namespace of its own where port 10110 is free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
    void Signal(int signal) { kill(pid_, signal); }
    pid_t Pid() const { return pid_; }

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
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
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

// nmea-relay-check, run as the owner runs it, against the real relay: with the given arguments,
// as root or as nobody, with systemctl found on PATH or not. No systemctl by default: the test's
// relay is started by hand, whatever this machine's systemd holds.
struct CheckRun {
    int status = -1;
    std::string out, first;  // all it printed, and its first line: the status line
    double seconds = 0;      // how long it ran
};

CheckRun RunCheck(std::vector<std::string> args, bool as_nobody = false,
                  const std::string& path = "/nonexistent")
{
    int out[2];
    if (pipe(out)) {
        throw std::runtime_error("pipe");
    }
    auto began = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(126);
        }
        std::vector<std::string> command = Command(RELAY_CHECK_BINARY, {"PATH=" + path});
        command.insert(command.end(), args.begin(), args.end());
        Exec(command);
    }
    close(out[1]);
    CheckRun run;
    for (std::string more; !(more = support::ReadBytes(out[0], 4096, 20000)).empty();) {
        run.out += more;
    }
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    run.first = run.out.substr(0, run.out.find('\n'));
    return run;
}

CheckRun RunCheck(int seconds)
{
    return RunCheck({"--seconds", std::to_string(seconds)});
}

bool StartsWith(const std::string& text, const std::string& beginning)
{
    return text.rfind(beginning, 0) == 0;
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

// nmea-relay-check --watch with the given arguments, its lines read as they come.
class WatchRun {
public:
    explicit WatchRun(std::vector<std::string> args)
    {
        int out[2];
        if (pipe(out)) {
            throw std::runtime_error("pipe");
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<std::string> command = Command(RELAY_CHECK_BINARY, {});
            command.push_back("--watch");
            command.insert(command.end(), args.begin(), args.end());
            Exec(command);
        }
        close(out[1]);
        out_ = out[0];
    }
    ~WatchRun()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(out_);
    }
    // Its lines so far, read until they hold `want` or the time-out passed.
    const std::string& Until(const std::string& want, int timeout_ms = 15000)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (lines_.find(want) == std::string::npos && Clock::now() < deadline) {
            lines_ += support::ReadBytes(out_, 1, 100);
        }
        return lines_;
    }
    // Each line's status and the verdict's first words: "OK: working".
    std::vector<std::string> Kinds()
    {
        std::istringstream each(Until("", 300) + support::ReadBytes(out_, 1 << 16, 300));
        std::vector<std::string> kinds;
        for (std::string line; std::getline(each, line);) {
            kinds.push_back(line.substr(0, line.find(':', line.find(':') + 1)));
        }
        return kinds;
    }
    void Signal(int signal) { kill(pid_, signal); }

private:
    pid_t pid_;
    int out_;
    std::string lines_;
};

TEST_F(EndToEnd, CheckSeesAWorkingFeedAndCountsABadChecksum)
{
    Relay relay;
    ConnectWhenListening();  // the listener is up; this client stays, and is listed
    Sender sender(1, 8, "$GPGGA,1*00\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    CheckRun run = RunCheck(4);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(StartsWith(run.first, "OK: working: ")) << run.out;
    // The performance data, on the status line, after the plugins' bar. A sender of one a second
    // may leave its datagram waiting for the next pass, a second: never more.
    size_t bar = run.first.find(" | behind=");
    ASSERT_NE(bar, std::string::npos) << run.out;
    std::string perf = run.first.substr(bar + 3);
    EXPECT_TRUE(perf.rfind("behind=0s;2;;0 waiting=0;;;0 ", 0) == 0 ||
                perf.rfind("behind=1s;2;;0 waiting=1;;;0 ", 0) == 0)
        << run.out;
    EXPECT_NE(perf.find(" dropped=0c clients=1;;;0;64 sentences="), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nTCP 10110 nmea-relay (pid "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nclients   1 connected: 127.0.0.1:"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": GPGGA GPRMC IIMWV; 1 with a bad checksum, 0 without a line end"),
              std::string::npos)
        << run.out;

    // --brief: the status line alone.
    CheckRun brief = RunCheck({"--seconds", "2", "--brief"});
    EXPECT_EQ(brief.status, 0) << brief.out;
    EXPECT_EQ(brief.out, brief.first + "\n");
    EXPECT_TRUE(StartsWith(brief.first, "OK: working: ")) << brief.out;

    // --sockets: the relay's ports for scripts, the relay named by its process, each socket
    // judged: its listener and receiver hold the relay's ports, its sessions none.
    CheckRun sockets = RunCheck({"--sockets"});
    EXPECT_EQ(sockets.status, 0) << sockets.out;
    const std::string pid = " " + std::to_string(relay.Pid()) + " nmea-relay ";
    for (const std::string& line :
         std::vector<std::string>{"tcp listen 0.0.0.0:10110 0.0.0.0:0 0 0 0" + pid + "relay\n",
                                  "udp unconn 0.0.0.0:10110 0.0.0.0:0 "}) {
        EXPECT_NE(sockets.out.find(line), std::string::npos) << sockets.out;
    }
    EXPECT_NE(sockets.out.find(pid + "relay\n", sockets.out.find("udp unconn")), std::string::npos)
        << sockets.out;
    EXPECT_NE(sockets.out.find(pid + "-\n", sockets.out.find("tcp established")), std::string::npos)
        << sockets.out;
}

TEST_F(EndToEnd, CheckFindsAFastSenderLateByAboutItsBacklog)
{
    Relay relay;
    int client = ConnectWhenListening();
    ASSERT_NE(relay.ErrUntil("Connected Session 1").find("Connected Session 1"), std::string::npos);
    Sender sender(10, 100);  // ten a second for 10 s
    std::this_thread::sleep_for(std::chrono::seconds(6));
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
    ASSERT_TRUE(StartsWith(run.first, "WARNING: late: the feed runs about ")) << run.out;
    int behind = std::atoi(run.first.c_str() + run.first.find("about ") + 6);
    std::printf("measured: %d sent, %d relayed, backlog %d; the check says %d s behind\n", sent,
                relayed, backlog, behind);
    EXPECT_GE(behind * 2, backlog) << run.out;
    EXPECT_LE(behind, backlog * 2) << run.out;
    EXPECT_NE(run.first.find("the relay passes on one"), std::string::npos) << run.out;
    // -c puts the same lateness at CRITICAL.
    CheckRun critical = RunCheck({"--seconds", "2", "-c", "10", "--brief"});
    EXPECT_EQ(critical.status, 2) << critical.out;
    EXPECT_TRUE(StartsWith(critical.first, "CRITICAL: late: ")) << critical.out;
    close(client);
}

// A relay that runs but does not pass (stopped), while a sender sends one a second: stalled,
// never late; then clients pile up behind it, and the check still ends within its limit.
TEST_F(EndToEnd, CheckCallsAStoppedRelayStalledAndEndsWithinItsLimit)
{
    Relay relay;
    ConnectWhenListening();
    Sender sender(1, 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    relay.Signal(SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    CheckRun stalled = RunCheck(2);
    EXPECT_EQ(stalled.status, 2) << stalled.out;
    EXPECT_TRUE(
        StartsWith(stalled.first, "CRITICAL: stalled: the relay runs but passes nothing on: "))
        << stalled.out;

    // More clients than the listener's queue holds: a connect then waits for retransmissions.
    std::vector<int> piled;
    for (int i = 0; i < 12; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(Port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        piled.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CheckRun piled_up = RunCheck({"--seconds", "2", "-t", "6"});
    std::printf("measured: with clients piled up, the check ran %.1f s (limit 6 s)\n",
                piled_up.seconds);
    EXPECT_EQ(piled_up.status, 2) << piled_up.out;
    EXPECT_TRUE(StartsWith(piled_up.first,
                           "CRITICAL: stalled: the relay runs but lets no client "
                           "in: "))
        << piled_up.out;
    EXPECT_LT(piled_up.seconds, 6.5) << piled_up.out;
    // The watch's connection times out too, and it says so within one judgement.
    WatchRun watch({"--seconds", "2"});
    EXPECT_TRUE(StartsWith(watch.Until("\n", 4000),
                           "CRITICAL: stalled: the relay runs but lets no client in: "))
        << watch.Until("");
    EXPECT_NE(watch.Until("\n").find("; connect to 127.0.0.1:10110 from 127.0.0.2: Connection "
                                     "timed out (README: \"The relay is stalled\")\n"),
              std::string::npos)
        << watch.Until("");
    relay.Signal(SIGCONT);
    for (int fd : piled) {
        close(fd);
    }
}

TEST_F(EndToEnd, CheckNamesDatagramsCutTo512Bytes)
{
    Relay relay;
    ConnectWhenListening();
    std::string sentence = Sentence("GPTXT,01,01,02," + std::string(60, 'A'));
    std::string datagram;
    while (datagram.size() < 600) {
        datagram += sentence;
    }
    std::thread sender([&] {
        for (int i = 0; i < 6; i++) {
            support::SendDatagram(Port, datagram);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    CheckRun run = RunCheck(3);
    sender.join();
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(StartsWith(run.first, "WARNING: cut: ")) << run.out;
    EXPECT_NE(run.first.find(" reached the clients cut to 512 bytes"), std::string::npos)
        << run.out;
}

// Without root, a relay started by hand by root is judged by what it does; another program is
// named only where it is known.
TEST_F(EndToEnd, CheckWithoutRootJudgesAHiddenRelayByWhatItDoes)
{
    if (geteuid() != 0 || !std::string(RELAY_EMULATOR).empty() ||
        access(RELAY_CHECK_BINARY, X_OK) != 0) {
        GTEST_SKIP() << "needs root, to run the check as nobody beside root's relay";
    }
    Relay relay;
    ConnectWhenListening();
    Sender sender(1, 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    CheckRun run = RunCheck({"--seconds", "3"}, true);
    if (run.status == 126) {
        GTEST_SKIP() << "this namespace cannot switch to user nobody";
    }
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(StartsWith(run.first, "OK: working: ")) << run.out;
    EXPECT_NE(
        run.out.find("\nTCP 10110 a program of user root, hidden from this user (sudo names it)\n"),
        std::string::npos)
        << run.out;
}

// A listener on IPv6's every address, as a server written for Node opens one: unless told
// IPv6 alone, it takes IPv4's port too.
int ListenOnIpv6(bool alone)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = alone ? 1 : 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(Port);
    any.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(fd, 1) != 0) {
        throw std::runtime_error("cannot listen on [::]:10110");
    }
    return fd;
}

// Who holds the port, as the relay itself finds it: nothing, another program on IPv4, one on
// [::] that takes IPv4 too, and one on [::] alone, beside which the relay runs.
TEST_F(EndToEnd, CheckTellsASilentSenderFromNoRelayAndAnotherProgram)
{
    CheckRun none = RunCheck(1);
    EXPECT_EQ(none.status, 2) << none.out;
    EXPECT_EQ(none.first,
              "CRITICAL: the relay is not running: nothing listens on TCP 10110 (README: "
              "\"The relay is not running\")")
        << none.out;

    // This process as the check names it: under an emulator, the emulator's name.
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(getpid()) + "/comm"), name);
    const std::string me = name + " (pid " + std::to_string(getpid()) + "), TCP";
    int holder = TakePort(SOCK_STREAM);
    ASSERT_EQ(listen(holder, 1), 0);
    CheckRun held = RunCheck(1);
    EXPECT_EQ(held.status, 2) << held.out;
    EXPECT_EQ(held.first, "CRITICAL: port 10110 is held by another program: " + me +
                              " (README: \"Port 10110 is taken\")")
        << held.out;
    close(holder);

    holder = ListenOnIpv6(false);
    Relay refused;
    EXPECT_EQ(refused.Wait(), 1);
    held = RunCheck(1);
    EXPECT_EQ(held.first, "CRITICAL: port 10110 is held by another program: " + me +
                              " (IPv6, taking IPv4 too) (README: \"Port 10110 is taken\")")
        << held.out;
    EXPECT_NE(RunCheck({"--sockets"})
                  .out.find("tcp6 listen [::]:10110 [::]:0 0 0 0 " + std::to_string(getpid()) +
                            " " + name + " other\n"),
              std::string::npos);
    close(holder);

    holder = ListenOnIpv6(true);
    Relay relay;
    ConnectWhenListening();
    // Clients that came just before the check: let in one a second, ahead of its own connection.
    std::vector<int> ahead;
    for (int i = 0; i < 3; i++) {
        ahead.push_back(support::Connect(Port));
    }
    CheckRun silent = RunCheck(2);
    EXPECT_EQ(silent.status, 2) << silent.out;
    EXPECT_TRUE(StartsWith(silent.first,
                           "CRITICAL: nothing arrives: the relay runs but got no datagram in 2 s"))
        << silent.out;
    EXPECT_NE(silent.out.find("\nTCP 10110 " + me.substr(0, me.size() - 5) +
                              " on [::]:10110, IPv6 alone: the relay's IPv4 port is free\n"),
              std::string::npos)
        << silent.out;
    for (int fd : ahead) {
        close(fd);
    }
    close(holder);
}

// Options the check does not take, and a systemctl that never answers: UNKNOWN, within the limit.
TEST_F(EndToEnd, CheckEndsUnknownOnABadOptionAndASystemctlThatHangs)
{
    CheckRun bad = RunCheck({"--seconds", "0"});
    EXPECT_EQ(bad.status, 3) << bad.out;
    EXPECT_EQ(
        bad.out,
        "UNKNOWN: bad option: bad value for --seconds: 0 (nmea-relay-check --help lists them)\n")
        << bad.out;
    CheckRun watching = RunCheck({"--watch", "-c", "3"});
    EXPECT_EQ(watching.status, 3) << watching.out;
    EXPECT_EQ(watching.out,
              "UNKNOWN: bad option: -c means nothing with --watch (nmea-relay-check --help lists "
              "them; the watch's are mended with: sudo systemctl edit nmea-relay-watch)\n");
    CheckRun unknown = RunCheck({"--colour"});
    EXPECT_EQ(unknown.status, 3) << unknown.out;
    EXPECT_EQ(unknown.first,
              "UNKNOWN: bad option: unknown option --colour (nmea-relay-check --help lists them)")
        << unknown.out;

    char dir[] = "/tmp/nmea-relay-check-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fake = std::string(dir) + "/systemctl";
    FILE* script = std::fopen(fake.c_str(), "w");
    std::fputs("#!/bin/sh\nexec /bin/sleep 60\n", script);
    std::fclose(script);
    chmod(fake.c_str(), 0755);
    CheckRun hung = RunCheck({"--seconds", "1", "-t", "3"}, false, dir);
    std::printf("measured: with a systemctl that hangs, the check ran %.1f s (limit 3 s)\n",
                hung.seconds);
    EXPECT_EQ(hung.status, 3) << hung.out;
    EXPECT_TRUE(StartsWith(hung.first, "UNKNOWN: systemctl show did not answer within "))
        << hung.out;
    EXPECT_LT(hung.seconds, 3.5);

    // A slow systemctl leaves too little of the limit to listen: no verdict on the feed.
    script = std::fopen(fake.c_str(), "w");
    std::fputs("#!/bin/sh\n/bin/sleep 4.5\nexit 1\n", script);
    std::fclose(script);
    Relay relay;
    ConnectWhenListening();
    CheckRun cut = RunCheck({"--seconds", "3", "-t", "7"}, false, dir);
    EXPECT_EQ(cut.status, 3) << cut.out;
    EXPECT_TRUE(StartsWith(cut.first, "UNKNOWN: the time limit of 7 s leaves ")) << cut.out;
    EXPECT_NE(cut.first.find(" s to listen, not the 3 asked: systemctl show took 4."),
              std::string::npos)
        << cut.out;
    unlink(fake.c_str());
    rmdir(dir);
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
    EXPECT_TRUE(StartsWith(run.first,
                           "WARNING: no room: 64 clients are connected, the most the relay serves; "
                           "a new one gets nothing until one leaves (README: \"No room\") | "))
        << run.out;
    // The watch's connection waits to be let in behind them: no room, not a stall.
    WatchRun watch({"--seconds", "1"});
    EXPECT_TRUE(StartsWith(watch.Until("\n", 6000), run.first.substr(0, run.first.find(" |"))))
        << watch.Until("");
    for (int fd : clients) {
        close(fd);
    }
}

// The watch holds one session for good and says, one line each, when the feed is live, when the
// relay stalls and when it runs late; the owner's program runs at each change.
TEST_F(EndToEnd, WatchTellsEachChangeOnceAndRunsTheOwnersProgram)
{
    Relay relay;
    ConnectWhenListening();
    Sender sender(1, 40);
    char dir[] = "/tmp/nmea-relay-watch-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string told = std::string(dir) + "/told", program = std::string(dir) + "/buzzer";
    FILE* script = std::fopen(program.c_str(), "w");
    std::fprintf(script, "#!/bin/sh\necho \"$1\" >>%s\n", told.c_str());
    std::fclose(script);
    chmod(program.c_str(), 0755);
    {
        WatchRun watch({"--seconds", "2", "--on-change", program});
        watch.Until("OK: working");
        relay.Signal(SIGSTOP);
        watch.Until("CRITICAL: stalled");
        relay.Signal(SIGCONT);
        watch.Until("WARNING: late");
        EXPECT_EQ(watch.Kinds(),
                  (std::vector<std::string>{"OK: working", "CRITICAL: stalled", "WARNING: late"}))
            << watch.Until("");
    }
    std::string ran = support::ReadBytes(open(told.c_str(), O_RDONLY), 1 << 10, 100);
    EXPECT_EQ(ran, "OK\nCRITICAL\nWARNING\n");
    // One session for the watch, from an address of its own, whatever it looked at; and one for
    // the test's client.
    std::string log = relay.ErrToEnd();
    EXPECT_NE(log.find("Connected Session 2 from 127.0.0.2\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Connected Session 3"), std::string::npos) << log;
    unlink(told.c_str());
    unlink(program.c_str());
    rmdir(dir);
}

// A relay that restarts is told once, and watched again at once; one that is gone, at once too.
TEST_F(EndToEnd, WatchTellsARestartOnceAndARelayGoneAtOnce)
{
    auto relay = std::make_unique<Relay>();
    ConnectWhenListening();
    Sender sender(1, 30);
    WatchRun watch({"--seconds", "2"});
    watch.Until("OK: working");
    relay.reset();  // killed, and started again at once
    relay = std::make_unique<Relay>();
    watch.Until("NOTICE: the relay restarted");
    relay.reset();
    auto gone = Clock::now();
    watch.Until("CRITICAL: the relay is not running");
    std::printf(
        "measured: the watch told the relay gone %.1f s after it was (its judgements 2 s "
        "apart; refusals are tried again for 5 s)\n",
        std::chrono::duration<double>(Clock::now() - gone).count());
    EXPECT_EQ(watch.Kinds(), (std::vector<std::string>{"OK: working", "NOTICE: the relay restarted",
                                                       "CRITICAL: the relay is not running"}))
        << watch.Until("");
}

// Drops from before the watch began are no news to it: the relay, stopped, dropped datagrams, and
// passes a hundred times a second once it goes on, so that its queue is soon empty again. Held up,
// the watch judges once when it goes on, and tells nothing of what it missed.
TEST_F(EndToEnd, WatchCountsOnlyWhatHappenedSinceItBegan)
{
    Relay relay(RELAY_BINARY, Shim::Fast);
    ConnectWhenListening();
    relay.Signal(SIGSTOP);
    for (int i = 0; i < 2000; i++) {
        support::SendDatagram(Port, Sentence("GPRMC," + std::to_string(i) + ",A"));
    }
    relay.Signal(SIGCONT);
    CheckRun dropped = RunCheck({"--sockets"});
    EXPECT_EQ(dropped.out.find("udp unconn 0.0.0.0:10110 0.0.0.0:0 0 0 "), std::string::npos)
        << "no datagram was dropped: " << dropped.out;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Sender sender(1, 16);
    WatchRun watch({"--seconds", "1"});
    EXPECT_TRUE(StartsWith(watch.Until("\n", 5000), "OK: working")) << watch.Until("\n");
    watch.Signal(SIGSTOP);  // six judgements missed
    std::this_thread::sleep_for(std::chrono::seconds(6));
    watch.Signal(SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(watch.Kinds(), std::vector<std::string>{"OK: working"}) << watch.Until("");
}

}  // namespace
