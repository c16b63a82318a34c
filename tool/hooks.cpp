/*
 * Ties the change engine's callbacks to the DOS layer's output and break handling, and hands out
 * one shared place and one hooks object, each built on first use.
 */
#include "tool/hooks.h"

#include <kxboard/platform/dos.h>
#include "tool/screen.h"

void Grd10Hooks::started() {
    show_banner();
    dos::watch_break();
    // Until the spinner exists here, step() does nothing.
    spinner_.emplace();
}

int Grd10Hooks::stop_signal() { return dos::break_signal(); }

void Grd10Hooks::say(const std::string& text) { dos::print(text.c_str()); }

void Grd10Hooks::say_error(const std::string& text) {
    if (!text.empty()) dos::print_error(text.c_str());
}

void Grd10Hooks::stopped(const std::string& line) {
    screen_finish();
    dos::print(line.c_str());
}

const change_place& grd10_place() {
    static const change_place place = tool_place();
    return place;
}

change_hooks& grd10_hooks() {
    static Grd10Hooks hooks;
    return hooks;
}
