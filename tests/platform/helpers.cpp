// The helpers the platform tests run through test_support::run_helper,
// for what only a whole process shows: exit handlers, exit status,
// teardown, the console.
#include <cstdlib>
#include <string>

#include <kxboard/platform/dos.h>
#include "tests/support/support.h"

using namespace kxboard;

namespace {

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
    std::string name, arg;
    if (!test_support::helper_requested(name, arg)) return false;
    if (name == "atexit") helper_atexit();
    if (name == "exit") dos::exit(std::atoi(arg.c_str()));
    if (name == "teardown") helper_teardown(arg.c_str());
    if (name == "console") helper_console();
    if (name == "exit_in_handler") helper_exit_in_handler(arg.c_str());
    std::_Exit(99);
}

// Runs before the tests start, after g_late exists.
[[maybe_unused]] const bool g_dispatched = dispatch();

}  // namespace
