// What every system does alike: the error number, the pause and its test
// hook, standard output, exit() and its handlers, the teardown, the DOS-sized heap and the text helpers.

#include "platform/common/os.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kxboard::dos::common {

// ================================================================ errors

namespace {
int g_error = ERR_NONE;
long g_os_error = 0;
long g_noted_os_error = 0;
}  // namespace

void fail(int dos_error) {
    g_error = dos_error;
    g_os_error = g_noted_os_error;
    g_noted_os_error = 0;
}
int last_error() { return g_error; }
void note_os_error(long os_error) { g_noted_os_error = os_error; }
long last_os_error() { return g_os_error; }

void fail_again(int dos_error, long os_error) {
    note_os_error(os_error);
    fail(dos_error);
}

// ================================================================ exit handlers

namespace {

constexpr int kMaxExitHandlers = 32;
void (*g_exit_handler[kMaxExitHandlers])() = {};
int g_exit_handlers = 0;
bool g_exiting = false;

// Registered with the C library at the first atexit(), after the global
// objects are built: our handlers run, last registered first, before their
// teardown. From here on the program is exiting.
void run_exit_handlers() {
    g_exiting = true;
    while (g_exit_handlers > 0) g_exit_handler[--g_exit_handlers]();
}

}  // namespace

void mark_exiting() { g_exiting = true; }
bool exiting() { return g_exiting; }

namespace {

// Constructed before every other static object and so destroyed after all
// of them: whatever the global record files left open is flushed and closed.
// It lives with the error number, so every program of the layer has it.
struct Teardown {
    Teardown() {}
    ~Teardown() {
        mark_exiting();
        close_all();
        common::console_flush();
    }
};
__attribute__((init_priority(101))) Teardown g_teardown;

}  // namespace

// ================================================================ text

unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c; }

}  // namespace kxboard::dos::common

namespace kxboard::dos {

using common::fail;

int error_number() { return common::last_error(); }

namespace {

// The words for a refusal of the layer's own (os.h), as a sysop reads them.
const char* own_reason(long reason) {
    switch (reason) {
    case common::kReasonSymbolicLink: return "a symbolic link, which is not followed here";
    case common::kReasonFifo: return "a FIFO, not a regular file";
    case common::kReasonSocket: return "a socket, not a regular file";
    case common::kReasonCharacterDevice: return "a character device, not a regular file";
    case common::kReasonBlockDevice: return "a block device, not a regular file";
    case common::kReasonHardLink: return "a file with more than one name (a hard link), which is not opened here";
    default: return "not a regular file";
    }
}

}  // namespace

bool os_reason(char* out, std::size_t out_size) {
    const long os_error = common::last_os_error();
    if (os_error < 0) {
        const char* text = own_reason(os_error);
        if (std::strlen(text) >= out_size) return false;
        std::strcpy(out, text);
        return true;
    }
    return os_error != 0 && os::error_text(os_error, out, out_size);
}

int os_errno() { return os::errno_of(common::last_os_error()); }

void clear_error() {
    common::note_os_error(0);
    fail(ERR_NONE);
}

// ================================================================ pause

namespace {
DelayHook g_delay_hook = nullptr;
}  // namespace

void delay(unsigned ms) {
    common::note_pause();
    common::console_flush();
    if (g_delay_hook != nullptr) {
        g_delay_hook(ms);
        return;
    }
    os::sleep(ms);
}

void set_delay_hook(DelayHook hook) { g_delay_hook = hook; }

// ================================================================ program

void print(const char* text) {
    common::console_flush();  // keeps the screen in order when standard output is the terminal too
    std::fflush(stdout);    // what the program printed through the C library comes first
    os::write_output(text, std::strlen(text));
}

int print_bytes(const char* text, std::size_t n) {
    common::console_flush();
    std::fflush(stdout);
    return os::write_output(text, n) ? 0 : -1;
}

void print_error(const char* text) {
    common::console_flush();
    std::fflush(stderr);
    os::write_error(text, std::strlen(text));
}

void exit(int status) {
    common::console_flush();
    if (common::g_exiting) {
        // Called again from an exit handler or the teardown, where a second
        // exit() is undefined: the handlers not yet run still run, once
        // each; what is open is flushed and closed instead of the global
        // teardown; the process ends here with the new status.
        while (common::g_exit_handlers > 0) common::g_exit_handler[--common::g_exit_handlers]();
        common::close_all();
        common::console_flush();
        std::_Exit(status & 0xFF);
    }
    common::g_exiting = true;
    std::exit(status & 0xFF);
}

int atexit(void (*handler)()) {
    if (handler == nullptr || common::g_exit_handlers >= common::kMaxExitHandlers) {
        fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    static bool registered = false;
    if (!registered) {
        if (std::atexit(common::run_exit_handlers) != 0) {
            fail(ERR_GENERAL_FAILURE);
            return -1;
        }
        registered = true;
    }
    common::g_exit_handler[common::g_exit_handlers++] = handler;
    return 0;
}

// ================================================================ heap

void* malloc(std::size_t size) {
    if (size > 65535) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void free(void* block) { std::free(block); }

// ================================================================ text

int upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// a..z compare as A..Z; everything else by its unsigned byte value.
int stricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int ca = common::fold(static_cast<unsigned char>(*a));
        const int cb = common::fold(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) return ca - cb;
    }
}

std::int32_t atol(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    std::uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

}  // namespace kxboard::dos
