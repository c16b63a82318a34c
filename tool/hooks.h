// kx_grd10's side of the change engine: its place (KX_GRD10.UND and
// KX_GRD10.LOG in the run directory) and its hooks (the banner and the
// spinner, a stop asked for with Ctrl-C or a signal, messages on standard
// output and the host's reasons on standard error).
#pragma once

#include <kxboard/board/change.h>

using namespace kxboard;

const change_place& grd10_place();
change_hooks& grd10_hooks();
