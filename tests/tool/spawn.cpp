/*
 * Runs a program in a forked child with its own session and collects what it writes to standard
 * output, standard error and, when asked for, a pseudo-terminal. The ToolProcess constructor sets
 * up the descriptors and forks; wait_until and finish both draw output through read_some, which
 * adds it to result_, and finish then reaps the child and records how it ended. run_tool and
 * run_past_node are built on that class, while start_tool forks by itself, captures nothing and
 * leaves the pid to its caller, who can pass it to await_file_size.
 */
#include "tests/tool/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "tests/support/support.h"
#include "tests/tool/terminal.h"

namespace tool_test {

namespace {

// Copies of programs in a directory every user may search and run from,
// removed when the test process ends (not when a forked child does).
class ProgramCopies {
public:
    ~ProgramCopies() {
        // A forked child inherits this object, so the pid check keeps a child that exits normally
        // from deleting the directory under its parent.
        if (dir_.empty() || ::getpid() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // program itself when it cannot be copied, so that the run fails as
    // it would have.
    std::string of(const std::string& program) {
        const auto known = copies_.find(program);
        if (known != copies_.end()) return known->second;
        if (dir_.empty()) {
            char name[] = "/tmp/kxprog.XXXXXX";
            // mkdtemp creates the directory with mode 0700, which user 65534 could not search.
            if (::mkdtemp(name) == nullptr || ::chmod(name, 0755) != 0) return program;
            dir_ = name;
            owner_ = ::getpid();
        }
        // The number of copies so far names a subdirectory, so two programs with the same file
        // name stay apart: the first goes to 0/, the second to 1/.
        const std::string copy =
            dir_ + "/" + std::to_string(copies_.size()) + "/" + std::filesystem::path(program).filename().string();
        std::error_code error;
        std::filesystem::create_directory(std::filesystem::path(copy).parent_path(), error);
        if (error || ::chmod(std::filesystem::path(copy).parent_path().c_str(), 0755) != 0) return program;
        std::filesystem::copy_file(program, copy, error);
        if (error || ::chmod(copy.c_str(), 0755) != 0) return program;
        return copies_[program] = copy;
    }

private:
    std::string dir_;
    pid_t owner_ = 0;
    std::map<std::string, std::string> copies_;
};

// The program as the unprivileged user can run it: a clone of the project
// may sit in a directory only its owner can search.
std::string runnable_by_nobody(const std::string& program) {
    static ProgramCopies copies;
    return copies.of(program);
}

// Child side, between fork and exec.
[[noreturn]] void exec_child(const std::string& cwd, const RunOptions& options, const std::string& program, int out_fd,
                             int err_fd, const char* slave) {
    ::setsid();
    if (slave) {
        // Opened by the new session's leader, it becomes the controlling
        // terminal; the descriptor stays open through the exec.
        const int tty = ::open(slave, O_RDWR);
        // Each setup step that fails has its own exit code, which reaches the test as
        // ToolRun::status: 120 terminal, 121 directory, 122 standard streams, 124 change of user,
        // 123 exec.
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(120);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(121);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(122);
    ::close(null);
    ::close(out_fd);
    ::close(err_fd);
    ::setenv("TERM", "xterm", 1);
    ::unsetenv("NO_COLOR");
    for (const auto& [name, value] : options.env) {
        if (value.empty()) ::unsetenv(name.c_str());
        else ::setenv(name.c_str(), value.c_str(), 1);
    }
    // The group goes first: once the user is no longer root, setgid would be refused. in_child
    // comes after this, so it runs with the lowered rights.
    if (options.unprivileged && ::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(124);
    if (options.in_child) options.in_child();
    // The pointers borrow from program and options.args, which stay alive until the exec replaces
    // the process; execv needs the closing null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(123);
}

// Does one successful read of at most 4096 bytes and tells whether fd may still give more, so
// callers can store the answer as the descriptor's open flag.
bool append_from(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;  // end of file, or EIO once the terminal's last user is gone
    }
}

}  // namespace

// When a setup step fails, pid_ stays -1, and finish() then returns at once with status -1.
ToolProcess::ToolProcess(const std::string& cwd, const RunOptions& options) {
    if (options.on_terminal) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* slave = ::ptsname(master_);
        if (!slave) return;
        slave_name_ = slave;
        // Held here too, so that the master never reports a hang-up before
        // the child has opened its side; raw, so that nothing is translated.
        held_slave_ = ::open(slave, O_RDWR | O_NOCTTY);
        if (held_slave_ < 0) return;
        struct termios mode;
        if (::tcgetattr(held_slave_, &mode) == 0) {
            ::cfmakeraw(&mode);
            ::tcsetattr(held_slave_, TCSANOW, &mode);
        }
    }
    std::string program = options.program != nullptr ? options.program : KX_GRD10_PATH;
    // Copied before the fork, so that the cache and its owner pid belong to the test process and
    // later runs reuse the copy.
    if (options.unprivileged && ::getuid() == 0) program = runnable_by_nobody(program);
    int out[2], err[2];
    if (::pipe(out) != 0) return;
    if (::pipe(err) != 0) return;
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
        ::close(out[0]);
        ::close(err[0]);
        if (master_ >= 0) ::close(master_);
        if (held_slave_ >= 0) ::close(held_slave_);
        exec_child(cwd, options, program, out[1], err[1], master_ >= 0 ? slave_name_.c_str() : nullptr);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends by now; while it held them, the pipes could not reach
    // end of file.
    out_ = out[0];
    err_ = err[0];
    out_open_ = err_open_ = true;
    screen_open_ = master_ >= 0;
}

ToolProcess::~ToolProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        finish();
    }
}

bool ToolProcess::read_some() {
    // The screen does not count here: held_slave_ keeps the master from ending, so waiting for it
    // would block forever.
    if (!out_open_ && !err_open_) return false;
    struct pollfd fds[3] = {{out_open_ ? out_ : -1, POLLIN, 0},
                            {err_open_ ? err_ : -1, POLLIN, 0},
                            {screen_open_ ? master_ : -1, POLLIN, 0}};
    // poll skips entries whose descriptor is -1. An interrupted poll counts as progress, so the
    // caller simply tries again.
    if (::poll(fds, 3, -1) < 0) return errno == EINTR;
    if (fds[0].revents) out_open_ = append_from(out_, result_.out);
    if (fds[1].revents) err_open_ = append_from(err_, result_.err);
    if (fds[2].revents) screen_open_ = append_from(master_, result_.screen);
    return true;
}

bool ToolProcess::wait_for_lock_wait() {
    return wait_until([](const ToolRun& r) { return shows_lock_wait(r.screen); });
}

void limit_file_size(rlim_t bytes) {
    // Only the soft limit is lowered. Both the limit and the ignored signal survive the exec.
    const struct rlimit room = {bytes, RLIM_INFINITY};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &room) != 0) ::_exit(125);
}

void log_cannot_grow(const std::string& log_path, RunOptions& options) {
    constexpr rlim_t kEarlierReports = 65536;
    test_support::write_file(log_path, std::string(kEarlierReports, '.'));
    // The earlier hook is captured by value because this assignment replaces it; a reference would
    // make the new hook call itself.
    options.in_child = [before = options.in_child] {
        if (before) before();
        limit_file_size(kEarlierReports);
    };
}

RunPastNode run_past_node(const std::string& cwd, test_support::Peer& node,
                          const std::function<void()>& while_waiting) {
    RunOptions options;
    options.on_terminal = true;  // where the tool says that it waits
    ToolProcess tool(cwd, options);
    RunPastNode result;
    result.waited = tool.wait_for_lock_wait();
    if (while_waiting) while_waiting();
    // The node must be let go before finish(), which reads until the run ends, and the run may be
    // waiting for the node's lock. This happens even when the wait was not seen, so the node can
    // still be joined.
    node.go();
    result.run = tool.finish();
    result.node_status = node.join();
    return result;
}

::testing::AssertionResult ran_past_node(const RunPastNode& past) {
    if (!past.waited) return ::testing::AssertionFailure() << "the run was not seen waiting for the node";
    if (past.node_status != 0) return ::testing::AssertionFailure() << "the node ended with " << past.node_status;
    if (past.run.status != 0)
        return ::testing::AssertionFailure() << "the run ended with " << past.run.status << ": " << past.run.out;
    return ::testing::AssertionSuccess();
}

bool ToolProcess::wait_until(const std::function<bool(const ToolRun&)>& seen) {
    for (;;) {
        // Tested before reading, so output collected by an earlier call counts too. There is no
        // time limit: a silent child that keeps its pipes open blocks this.
        if (seen(result_)) return true;
        if (!read_some()) return seen(result_);
    }
}

void ToolProcess::signal(int number) {
    // kill with -1 would address every process it may signal, and a reaped pid may already belong
    // to another process.
    if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

ToolRun ToolProcess::finish() {
    // A second call, or one after a failed start, gives the stored result without touching closed
    // descriptors.
    if (pid_ <= 0 || reaped_) return result_;
    // Both pipes and the screen until both pipes end with the child.
    while (read_some()) {
    }
    ::close(out_);
    ::close(err_);

    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR) break;
    reaped_ = true;
    // An exit with 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and signal 9.
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;

    // With the child gone, the last holder of the slave lets go; the master
    // gives what is left and then EIO.
    if (held_slave_ >= 0) ::close(held_slave_);
    while (screen_open_) screen_open_ = append_from(master_, result_.screen);
    if (master_ >= 0) ::close(master_);
    return result_;
}

// finish() has reaped the child by the time the temporary is destroyed, so its destructor kills
// nothing.
ToolRun run_tool(const std::string& cwd, const RunOptions& options) { return ToolProcess(cwd, options).finish(); }

ToolRun run_tool(const std::string& cwd) { return run_tool(cwd, RunOptions{}); }

ToolRun run_tool_on_terminal(const std::string& cwd) {
    RunOptions options;
    options.on_terminal = true;
    return run_tool(cwd, options);
}

pid_t start_tool(const std::string& dir) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::setsid();
    // Opened for reading and writing because the one descriptor serves as both input and output;
    // standard error stays the caller's.
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0) ::_exit(120);
    ::execl(KX_GRD10_PATH, KX_GRD10_PATH, static_cast<char*>(nullptr));
    ::_exit(121);
}

off_t await_file_size(const std::string& path, pid_t pid, off_t size) {
    struct stat st;
    while (::stat(path.c_str(), &st) != 0 || st.st_size < size) {
        // WNOWAIT leaves an ended child for the caller to reap. With WNOHANG, si_pid stays 0 while
        // the child runs, so a match means it has ended; a failing waitid also gives 0.
        siginfo_t info = {};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid)
            return 0;
        ::sched_yield();
    }
    return st.st_size;
}

}  // namespace tool_test
