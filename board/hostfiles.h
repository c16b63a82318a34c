// The host file set, from the board layer's place for it.
#pragma once

#include "toolkit/hostfiles.h"
