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

namespace tool_test {

namespace {

// Child side, between fork and exec.
[[noreturn]] void exec_child(const std::string& cwd, const RunOptions& options, int out_fd, int err_fd,
                             const char* slave) {
    ::setsid();
    if (slave) {
        // Opened by the new session's leader, it becomes the controlling
        // terminal; the descriptor stays open through the exec.
        const int tty = ::open(slave, O_RDWR);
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
    if (options.unprivileged && ::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(124);
    if (options.in_child) options.in_child();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KX_GRD10_PATH));
    for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(KX_GRD10_PATH, argv.data());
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

}  // namespace

ToolRun run_tool(const std::string& cwd, const RunOptions& options) {
    ToolRun result;
    int master = -1, held_slave = -1;
    std::string slave_name;
    if (options.on_terminal) {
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
    int out[2], err[2];
    if (::pipe(out) != 0) return result;
    if (::pipe(err) != 0) return result;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return result;
    if (pid == 0) {
        ::close(out[0]);
        ::close(err[0]);
        if (master >= 0) ::close(master);
        if (held_slave >= 0) ::close(held_slave);
        exec_child(cwd, options, out[1], err[1], master >= 0 ? slave_name.c_str() : nullptr);
    }
    ::close(out[1]);
    ::close(err[1]);

    // Both pipes and the screen until both pipes end with the child.
    bool out_open = true, err_open = true, screen_open = master >= 0;
    while (out_open || err_open) {
        struct pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                                {err_open ? err[0] : -1, POLLIN, 0},
                                {screen_open ? master : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) out_open = append_from(out[0], result.out);
        if (fds[1].revents) err_open = append_from(err[0], result.err);
        if (fds[2].revents) screen_open = append_from(master, result.screen);
    }
    ::close(out[0]);
    ::close(err[0]);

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

ToolRun run_tool(const std::string& cwd) { return run_tool(cwd, RunOptions{}); }

ToolRun run_tool_on_terminal(const std::string& cwd) {
    RunOptions options;
    options.on_terminal = true;
    return run_tool(cwd, options);
}

}  // namespace tool_test
