// The board process tests' fixture: a board of its own in a scratch
// directory, powered off at the end, and what the tests read of it.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "sim/kalo/board_client.h"
#include "sim/kalo/protocol.h"
#include "tests/sim/sim_test_util.h"

namespace boardtest {

using sim::BoardClient;
namespace wire = sim::wire;

inline std::string readText(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

inline double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// True once no process holds the directory's board lock (a board that
// failed to start, or was powered off, lets go of it as its process ends).
inline bool boardGone(const std::filesystem::path& dir) {
    for (int i = 0; i < 500; ++i) {
        int fd = ::open((dir / wire::kLockFile).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return true;
        bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        if (free) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class BoardProcess : public ::testing::Test {
protected:
    // A board of the default profile, as `vboard init` makes it: the driver
    // library reaches no board in a directory that holds none.
    void SetUp() override { writeText(dir_.path / "profile.json", "{}\n"); }
    void TearDown() override { powerOff(); }

    std::unique_ptr<BoardClient> client(bool start = true) {
        std::string error;
        auto c = BoardClient::open(dir_.str(), start, error);
        EXPECT_TRUE(c) << error;
        return c;
    }

    void powerOff() {
        std::string error;
        if (auto c = BoardClient::open(dir_.str(), false, error)) c->stop();
        EXPECT_TRUE(boardGone(dir_.path)) << "the board process outlived its power-off";
    }

    wire::Endpoint endpoint() {
        auto e = wire::Endpoint::parse(readText(dir_.path / wire::kEndpointFile));
        EXPECT_TRUE(e);
        return e ? *e : wire::Endpoint{};
    }

    // A raw connection to the running board, greeted with the right token.
    std::unique_ptr<sim::hostos::Connection> greeted() {
        std::string error;
        auto link = sim::hostos::Connection::tcp(endpoint().port, 2000, error);
        EXPECT_TRUE(link) << error;
        if (!link) return nullptr;
        wire::Writer w;
        w.u8(uint8_t(wire::Op::Hello));
        w.u32(wire::kMagic);
        w.u32(wire::kVersion);
        w.str(endpoint().token);
        w.u32(0);
        w.str("");
        w.str(dir_.str());
        const auto& f = w.frame();
        EXPECT_TRUE(link->sendAll(f.data(), f.size()));
        uint8_t reply[4096];
        EXPECT_GT(link->receive(reply, sizeof reply, sim::hostos::monotonicMs() + 2000), 5u);
        return link;
    }

    simtest::ScratchDir dir_{"process"};
};

#ifdef BOARD_TOOLS_PROBE_PATH
// A program of its own running the probe on dir's board: its pid and a pipe
// to its input (closing it ends a "hold") and from its output and stderr.
struct Probe {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string line() {
        std::string text;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    // Everything it still says, until it ends.
    std::string rest() {
        std::string text;
        char buf[512];
        for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        return text;
    }
    int wait() {
        if (in >= 0) ::close(in);
        in = -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ~Probe() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            wait();
        }
        if (out >= 0) ::close(out);
    }
};

// env: more NAME=VALUE settings; cwd: where it runs ("" here).
inline std::unique_ptr<Probe> probe(const std::string& dir, std::vector<std::string> args,
                                    std::vector<std::string> env = {}, const std::string& cwd = "") {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return nullptr;
    args.insert(args.begin(), BOARD_TOOLS_PROBE_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string state = "VBOARD_STATE=" + dir;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::dup2(fromChild[1], 2);
        ::putenv(const_cast<char*>(state.c_str()));
        ::unsetenv("VBOARD_IN_PROCESS");
        for (auto& e : env) ::putenv(e.data());
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    auto p = std::make_unique<Probe>();
    p->pid = pid;
    p->in = toChild[1];
    p->out = fromChild[0];
    return p;
}
#endif  // BOARD_TOOLS_PROBE_PATH

}  // namespace boardtest
