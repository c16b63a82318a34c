// kx_grd10's side of the change engine: its place (KX_GRD10.UND and
// KX_GRD10.LOG in the run directory) and its hooks (the banner and the
// spinner, a stop asked for with Ctrl-C or a signal, messages on standard
// output and the host's reasons on standard error).
#pragma once

#include <optional>
#include <string>

#include <kxboard/board/change.h>
#include "tool/screen.h"

using namespace kxboard;

const change_place& grd10_place();

// kx_grd10's hooks: the run's and the undo's derive from them.
class Grd10Hooks : public change_hooks {
public:
    // The banner under the report's heading; from here a stop asked for
    // ends the run or the undo between two records (where the host
    // refuses that, a signal ends it at once, as before).
    void started() override;
    void step() override {
        if (spinner_) spinner_->step();
    }
    int stop_signal() override;
    void say(const std::string& text) override;
    void say_error(const std::string& text) override;
    // The screen is given back first: the line goes below the drawing.
    void stopped(const std::string& line) override;

private:
    std::optional<Spinner> spinner_;
};

// Hooks for what is said outside a run or an undo (the opens of the log
// and the journal).
change_hooks& grd10_hooks();
