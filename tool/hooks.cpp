#include "tool/hooks.h"

#include <optional>

#include <kxboard/platform/dos.h>
#include "tool/screen.h"

namespace {

class Grd10Hooks final : public change_hooks {
public:
    // The banner under the report's heading; from here a stop asked for
    // ends the run or the undo between two records (where the host
    // refuses that, a signal ends it at once, as before).
    void started() override {
        show_banner();
        dos::watch_break();
        spinner_.emplace();
    }
    void step() override {
        if (spinner_) spinner_->step();
    }
    int stop_signal() override { return dos::break_signal(); }
    void say(const std::string& text) override { dos::print(text.c_str()); }
    void say_error(const std::string& text) override {
        if (!text.empty()) dos::print_error(text.c_str());
    }
    // The screen is given back first: the line goes below the drawing.
    void stopped(const std::string& line) override {
        screen_finish();
        dos::print(line.c_str());
    }

private:
    std::optional<Spinner> spinner_;
};

}  // namespace

const change_place& grd10_place() {
    static const change_place place = tool_place();
    return place;
}

change_hooks& grd10_hooks() {
    static Grd10Hooks hooks;
    return hooks;
}
