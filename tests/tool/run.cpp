#include "tests/tool/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"

namespace tool_test {

namespace {

constexpr const char* kHelperVar = "KX_TOOL_TEST_HELPER";

// The helper: every colour in turn, each followed by a separator.
[[noreturn]] void helper_colours() {
    for (int c = 0; c < 16; ++c) {
        dos::textcolor(c);
        dos::cputs("|");
    }
    dos::exit(0);
}

bool dispatch() {
    const char* name = std::getenv(kHelperVar);
    if (name == nullptr) return false;
    if (std::strcmp(name, "colours") == 0) helper_colours();
    std::_Exit(99);
}

// Runs before the tests start.
[[maybe_unused]] const bool g_dispatched = dispatch();

enum class Terminal { none, pty };

std::string self_path() {
    char self[4096];
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return {};
    return std::string(self, static_cast<std::size_t>(len));
}

// Child side, between fork and exec.
[[noreturn]] void exec_child(const std::string& cwd, const std::string& program, int out_fd, const char* slave,
                             const char* helper, const std::function<void()>& in_child) {
    ::setsid();
    if (slave) {
        // Opened by the new session's leader, it becomes the controlling
        // terminal; the descriptor stays open through the exec.
        const int tty = ::open(slave, O_RDWR);
        if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(120);
    }
    if (::chdir(cwd.c_str()) != 0) ::_exit(121);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out_fd, 1) < 0) ::_exit(122);
    ::close(null);
    ::close(out_fd);
    if (helper) ::setenv(kHelperVar, helper, 1);
    if (in_child) in_child();
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(123);
}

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

ToolRun run(const std::string& cwd, const std::string& program, Terminal terminal, const char* helper = nullptr,
            const std::function<void()>& in_child = {}) {
    ToolRun result;
    int master = -1, held_slave = -1;
    std::string slave_name;
    if (terminal == Terminal::pty) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
        const char* slave = ::ptsname(master);
        if (!slave) return result;
        slave_name = slave;
        // Held here too, so that the master never reports a hang-up before
        // the child has opened its side; raw, so that nothing is translated.
        held_slave = ::open(slave, O_RDWR | O_NOCTTY);
        if (held_slave < 0) return result;
        struct termios mode;
        if (::tcgetattr(held_slave, &mode) == 0) {
            ::cfmakeraw(&mode);
            ::tcsetattr(held_slave, TCSANOW, &mode);
        }
    }
    int out[2];
    if (::pipe(out) != 0) return result;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return result;
    if (pid == 0) {
        ::close(out[0]);
        if (master >= 0) ::close(master);
        if (held_slave >= 0) ::close(held_slave);
        exec_child(cwd, program, out[1], master >= 0 ? slave_name.c_str() : nullptr, helper, in_child);
    }
    ::close(out[1]);

    // Standard output and the screen until standard output ends with the child.
    bool out_open = true, screen_open = master >= 0;
    while (out_open) {
        struct pollfd fds[2] = {{out[0], POLLIN, 0}, {master, POLLIN, 0}};
        if (::poll(fds, screen_open ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) out_open = append_from(out[0], result.out);
        if (screen_open && fds[1].revents) screen_open = append_from(master, result.screen);
    }
    ::close(out[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) break;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    // With the child gone, the last holder of the slave lets go; the master
    // gives what is left and then EIO.
    if (held_slave >= 0) ::close(held_slave);
    while (screen_open) screen_open = append_from(master, result.screen);
    if (master >= 0) ::close(master);
    return result;
}

}  // namespace

ToolRun run_tool(const std::string& cwd) { return run(cwd, KX_GRD10_PATH, Terminal::none); }

ToolRun run_tool(const std::string& cwd, const std::function<void()>& in_child) {
    return run(cwd, KX_GRD10_PATH, Terminal::none, nullptr, in_child);
}

ToolRun run_tool_on_terminal(const std::string& cwd) { return run(cwd, KX_GRD10_PATH, Terminal::pty); }

std::vector<std::string> colour_sequences() {
    const ToolRun helper = run("/", self_path(), Terminal::pty, "colours");
    std::vector<std::string> sequences;
    std::size_t start = 0;
    for (std::size_t bar = helper.screen.find('|'); bar != std::string::npos; bar = helper.screen.find('|', start)) {
        sequences.push_back(helper.screen.substr(start, bar - start));
        start = bar + 1;
    }
    return sequences;
}

}  // namespace tool_test
