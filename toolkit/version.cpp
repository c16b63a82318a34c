/*
 * Builds the version text at compile time as one string literal.
 */
#include <kxboard/toolkit/version.h>

#define KXBOARD_TEXT(x) #x
// The extra macro level expands the arguments before # quotes them.
#define KXBOARD_VERSION_TEXT(major, minor, patch) KXBOARD_TEXT(major) "." KXBOARD_TEXT(minor) "." KXBOARD_TEXT(patch)

namespace kxboard {

const char* version() {
    return KXBOARD_VERSION_TEXT(KXBOARD_VERSION_MAJOR, KXBOARD_VERSION_MINOR, KXBOARD_VERSION_PATCH);
}

}  // namespace kxboard
