#include "tests/platform/helpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos.h"

namespace platform_test {

namespace {

constexpr const char* kHelperVar = "KX_PLATFORM_HELPER";
constexpr const char* kArgVar = "KX_PLATFORM_HELPER_ARG";

// A global object constructed before the helper runs, like the toolkit's
// record files: its destructor runs after the exit handlers and before the
// layer's own teardown.
struct LateGlobal {
    dos::Stream* stream = nullptr;
    const char* last_words = nullptr;
    ~LateGlobal() {
        if (stream != nullptr) dos::fputs("destructor\n", stream);
        if (last_words != nullptr) dos::print(last_words);
    }
};
LateGlobal g_late;

void print_a() { dos::print("A"); }
void print_b() { dos::print("B"); }
void print_c() { dos::print("C"); }
void nothing() {}
void write_from_handler() { dos::fputs("handler\n", g_late.stream); }

// Three handlers that show their order, the list filled to 32, a 33rd
// refused, then exit(-1).
[[noreturn]] void helper_atexit() {
    dos::atexit(print_a);
    dos::atexit(print_b);
    dos::atexit(print_c);
    for (int i = 3; i < 32; ++i)
        if (dos::atexit(nothing) != 0) dos::print("refused early ");
    if (dos::atexit(nothing) == -1) dos::print("full ");
    g_late.last_words = "D";
    dos::exit(-1);
}

// A text stream left open with buffered text, written to by an exit handler
// and by a global destructor, then exit(arg).
[[noreturn]] void helper_teardown(const char* path) {
    g_late.stream = dos::fopen(path, "a+");
    if (g_late.stream == nullptr) dos::exit(100);
    dos::fputs("main\n", g_late.stream);
    dos::atexit(write_from_handler);
    dos::exit(7);
}

// A handler that ends the program again, as an error handler reached from
// an exit handler would: the others still run once each, the stream's text
// is written, and the second status is the one the process ends with.
void exit_again() {
    dos::print("E");
    dos::fputs("handler\n", g_late.stream);
    dos::exit(3);
}

[[noreturn]] void helper_exit_in_handler(const char* path) {
    g_late.stream = dos::fopen(path, "a+");
    if (g_late.stream == nullptr) dos::exit(100);
    dos::fputs("main\n", g_late.stream);
    dos::atexit(print_a);
    dos::atexit(exit_again);
    dos::atexit(print_c);
    dos::exit(0);
}

// Colour, position and text on the console, and a line on standard output.
[[noreturn]] void helper_console() {
    dos::textcolor(1);   // blue
    dos::textcolor(12);  // light red
    dos::textcolor(14);  // yellow
    dos::gotoxy(10, 5);
    dos::cputs("hello");
    dos::print("out");
    dos::cputs("!");
    dos::delay(0);
    dos::cputs("?");
    dos::exit(0);
}

bool dispatch() {
    const char* name = std::getenv(kHelperVar);
    if (name == nullptr) return false;
    const char* arg = std::getenv(kArgVar);
    if (arg == nullptr) arg = "";
    if (std::strcmp(name, "atexit") == 0) helper_atexit();
    if (std::strcmp(name, "exit") == 0) dos::exit(std::atoi(arg));
    if (std::strcmp(name, "teardown") == 0) helper_teardown(arg);
    if (std::strcmp(name, "console") == 0) helper_console();
    if (std::strcmp(name, "exit_in_handler") == 0) helper_exit_in_handler(arg);
    std::_Exit(99);
}

// Runs before the tests start, after g_late exists.
[[maybe_unused]] const bool g_dispatched = dispatch();

}  // namespace

HelperRun run_helper(const std::string& name, const std::string& arg,
                     const std::function<void()>& in_child) {
    HelperRun run{-1, {}};
    char self[4096];
    ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    int out[2];
    if (len <= 0 || ::pipe(out) != 0) return run;
    self[len] = '\0';
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        ::close(out[0]);
        ::dup2(out[1], 1);
        ::close(out[1]);
        if (in_child) in_child();
        ::setenv(kHelperVar, name.c_str(), 1);
        ::setenv(kArgVar, arg.c_str(), 1);
        char* argv[] = {self, nullptr};
        ::execv(self, argv);
        ::_exit(98);
    }
    ::close(out[1]);
    char buf[512];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) run.out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string dos_of(const std::string& host) {
    std::string text = "C:" + host;
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

}  // namespace platform_test
