// A real DOS node beside the tools: dosbox, headless, runs a small node
// program (tests/tool/dos_node.asm, assembled by nasm) that opens
// USERS.DAT with a sharing mode, tries to lock record 3 and holds the file
// until the test lets it go. dosbox makes no host call for the lock, so
// the tools cannot wait for such a node: kx_grd10 --check-locks and
// kx_board nodes must name its process as a holder that took no lock, and
// a Linux node with OFD locks beside it as one that took locks. Should a
// later dosbox map DOS locks to host locks, the test says so: the table of
// node set-ups in docs/nodes.md is then to be mended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tool/board.h"
#include "tests/tool/spawn.h"
#include "tool/check_locks.h"

namespace tool_test {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program's path on PATH; empty when it is not installed.
std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return {};
}

// The line of a report about pid, without its end; empty when none.
std::string line_about(const std::string& report, long pid) {
    const std::string start = "  pid " + std::to_string(pid) + " (";
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line))
        if (line.compare(0, start.size(), start) == 0) return line;
    return {};
}

// The name a process gives its program, as /proc/PID/comm has it.
std::string program_of(long pid) {
    std::string name = read_text("/proc/" + std::to_string(pid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::string this_user() {
    const struct passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(::getuid());
}

// The lines of /proc/locks on the file at path: any lock the host holds
// there, of any kind and any process.
std::vector<std::string> host_locks_on(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {"cannot stat " + path};
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::vector<std::string> found;
    std::istringstream lines(read_text("/proc/locks"));
    std::string line;
    while (std::getline(lines, line))
        if (line.find(id) != std::string::npos) found.push_back(line);
    return found;
}

// dosbox in a child, headless: no display, no sound, the scratch directory
// as drive C:, the node program run from its autoexec. Killed by the
// destructor where the test did not see it end.
class Emulator {
public:
    Emulator(const std::string& dosbox, const std::string& scratch) {
        const std::string conf = scratch + "/dosbox.conf";
        std::ofstream(conf) << "[sdl]\noutput=surface\n"
                               "[mixer]\nnosound=true\n"
                               "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
                               "[sblaster]\nsbtype=none\n"
                               "[gus]\ngus=false\n"
                               "[midi]\nmpu401=none\nmididevice=none\n"
                               "[cpu]\ncycles=max\n"
                               "[autoexec]\nmount c \""
                            << scratch << "\"\nc:\nNODE.COM\nexit\n";
        const std::string log = scratch + "/dosbox.log";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null < 0 || out < 0) ::_exit(126);
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::setenv("SDL_VIDEODRIVER", "dummy", 1);
            ::setenv("SDL_AUDIODRIVER", "dummy", 1);
            ::setenv("HOME", scratch.c_str(), 1);  // its own configuration and capture directories
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::execl(dosbox.c_str(), "dosbox", "-conf", conf.c_str(), "-exit", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        pidfd_ = pid_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
    }
    ~Emulator() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_; }
    // Waits for it to end; its exit status, or -1.
    int join() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    bool reaped_ = false;
};

// What ended a wait: the file was written and closed, the process ended
// first, or the wait itself failed (or ran past its guard, a hang).
enum class Seen { file, ended, failed };

// Waits for name in dir to be closed after writing (or to be there
// already), or for the process behind pidfd to end. watch is an inotify
// descriptor on dir, added before the process could write the file.
Seen wait_for_file(int watch, const std::string& dir, const std::string& name, int pidfd) {
    for (;;) {
        if (::access((dir + "/" + name).c_str(), F_OK) == 0) return Seen::file;
        struct pollfd ends[2] = {{watch, POLLIN, 0}, {pidfd, POLLIN, 0}};
        // The guard fails a hung emulator; a verdict never depends on it.
        const int n = ::poll(ends, 2, 120000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Seen::failed;
        if (ends[0].revents & POLLIN) {
            alignas(struct inotify_event) char events[4096];
            const ssize_t got = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; got > 0 && at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                if (event->len > 0 && name == event->name) return Seen::file;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
            continue;
        }
        if (ends[1].revents != 0) return ::access((dir + "/" + name).c_str(), F_OK) == 0 ? Seen::file : Seen::ended;
    }
}

// nasm -f bin -o out source, without a shell; its exit status, or -1.
int assemble(const std::string& nasm, const std::string& source, const std::string& out) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(nasm.c_str(), "nasm", "-f", "bin", "-o", out.c_str(), source.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DosNode : public ::testing::Test {
protected:
    void SetUp() override {
        dosbox_ = on_path("dosbox");
        const std::string nasm = on_path("nasm");
        if (dosbox_.empty() || nasm.empty())
            GTEST_SKIP() << "dosbox and nasm are needed (Debian packages dosbox, nasm); the emulator test is skipped";
        board_.write_users({patterned_user("Alpha", 10), patterned_user("Beta", 20), patterned_user("Carol", 10),
                            patterned_user("Dave", 20)});
        board_.write_config_10_to_20();
        ASSERT_EQ(assemble(nasm, KX_DOS_NODE_SOURCE, board_.file("NODE.COM")), 0) << "nasm " << KX_DOS_NODE_SOURCE;
    }

    std::string scratch() const { return board_.root(); }

    Board board_;
    std::string dosbox_;
};

TEST_F(DosNode, TheEmulatorsNodeIsNamedAsHoldingTheUserBaseWithoutALock) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, scratch().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    Emulator emulator(dosbox_, scratch());
    ASSERT_GT(emulator.pid(), 0);
    ASSERT_GE(emulator.pidfd(), 0) << "pidfd_open: " << std::strerror(errno);
    const Seen seen = wait_for_file(watch, scratch(), "HOLDING.FLG", emulator.pidfd());
    ::close(watch);
    if (seen == Seen::ended) {
        const int status = emulator.join();
        const std::string log = read_text(scratch() + "/dosbox.log");
        if (::access(board_.file("STARTED.FLG").c_str(), F_OK) != 0)
            GTEST_SKIP() << "dosbox cannot run headless here (exit status " << status << "): " << log;
        FAIL() << "the node program ran but did not hold USERS.DAT; OPENFAIL.TXT: "
               << read_text(board_.file("OPENFAIL.TXT")) << "; dosbox: " << log;
    }
    ASSERT_EQ(seen, Seen::file) << "no HOLDING.FLG from the node, and dosbox did not end";

    // What docs/nodes.md's table says of dosbox 0.74: the lock call fails
    // with error 1 (invalid function) and no lock reaches the host.
    const std::string lock_result = read_text(board_.file("LOCKRC.TXT"));
    const std::vector<std::string> host_locks = host_locks_on(board_.users_path());
    EXPECT_EQ(lock_result, "1") << "the emulator's DOS lock call now answers " << lock_result
                                << " instead of error 1: it may map DOS locks; mend docs/nodes.md's table";
    EXPECT_TRUE(host_locks.empty()) << "the emulator's lock now reaches the host (" << host_locks.front()
                                    << "): it maps DOS locks; mend docs/nodes.md's table and this test";

    // A Linux node beside it, with an OFD lock on record 2 (record 1 is
    // the one the lock check tests).
    auto linux_node = node_holding(board_.users_path(), 2, F_WRLCK);
    ASSERT_EQ(linux_node.wait_signal(), 'L');

    const std::string user = this_user();
    const std::string emulator_line = "  pid " + std::to_string(emulator.pid()) + " (dosbox, user " + user +
                                      ") holds MWORK\\USERS.DAT open and took no lock while watched: if it is a DOS "
                                      "emulator that drops DOS locks, stop its nodes before changing the board";
    const std::string node_line = "  pid " + std::to_string(linux_node.pid()) + " (" + program_of(linux_node.pid()) +
                                  ", user " + user +
                                  ") has MWORK\\USERS.DAT open and took locks on MWORK\\USERS.DAT";

    RunOptions check;
    check.args = {"--check-locks"};
    const ToolRun checked = run_tool(board_.root(), check);
    EXPECT_EQ(checked.status, kHeldWithoutLocks) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("locks work on this file system"), std::string::npos) << checked.out;
    EXPECT_EQ(line_about(checked.out, emulator.pid()), emulator_line) << checked.out;
    EXPECT_EQ(line_about(checked.out, linux_node.pid()), node_line) << checked.out;

    RunOptions nodes;
    nodes.program = KX_BOARD_PATH;
    nodes.args = {"nodes", board_.file("bbs"), "--watch", "1"};
    const ToolRun listed = run_tool(board_.root(), nodes);
    EXPECT_EQ(listed.status, 1) << listed.out << listed.err;
    EXPECT_EQ(listed.out.rfind("Processes with the board's files open (watched 1.0 s):\n", 0), 0u) << listed.out;
    EXPECT_EQ(line_about(listed.out, emulator.pid()), emulator_line) << listed.out;
    EXPECT_EQ(line_about(listed.out, linux_node.pid()), node_line) << listed.out;

    // Let both go: the node program sees RELEASE.FLG, closes and exits,
    // and dosbox with it.
    std::ofstream(scratch() + "/RELEASE.FLG").put('!');
    EXPECT_EQ(emulator.join(), 0) << read_text(scratch() + "/dosbox.log");
    linux_node.go();
    EXPECT_EQ(linux_node.join(), 0);
}

}  // namespace
}  // namespace tool_test
