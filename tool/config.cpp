#include "tool/config.h"

#include <cstring>

#include "platform/dos.h"
#include "toolkit/hostfiles.h"

char old_level_text[10];
char new_level_text[10];
std::int16_t old_level;
std::int16_t new_level;

namespace {

constexpr const char* kConfigName = "KX_GRD10.CFG";

constexpr const char* kTooFew = "Not enough lines in KX_GRD10.CFG!\n";
constexpr const char* kTooLong = "System path in KX_GRD10.CFG is too long!\n";

[[noreturn]] void config_failure(const char* message) {
    dos::print(message);
    dos::exit(1);
}

}  // namespace

std::int16_t level_from_text(const char* text) {
    const auto value = static_cast<std::uint32_t>(dos::atol(text));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value & 0xFFFFu));
}

void read_config() {
    dos::Stream* config = dos::fopen(kConfigName, "r");
    if (!config) config_failure("Can't open KX_GRD10.CFG!\n");
    const char* failure = read_config_from(config);
    dos::fclose(config);
    if (failure) config_failure(failure);
}

const char* read_config_from(dos::Stream* config) {
    // One read takes at most 80 characters; the extra byte holds the
    // backslash that may be appended.
    char path[kMaxPath + 2];
    if (!dos::fgets(path, kMaxPath + 1, config)) return kTooFew;
    if (!dos::fgets(old_level_text, sizeof old_level_text, config)) return kTooFew;
    if (!dos::fgets(new_level_text, sizeof new_level_text, config)) return kTooFew;

    old_level = level_from_text(old_level_text);
    new_level = level_from_text(new_level_text);

    std::size_t length = std::strlen(path);
    if (length > 0 && path[length - 1] == '\n') path[--length] = '\0';
    if (length == 0 || path[length - 1] != '\\') {
        // 80 characters and a backslash would not fit SYSPATH: stop here,
        // before any host file is opened under a cut-off directory.
        if (length + 1 > kMaxPath) return kTooLong;
        path[length++] = '\\';
        path[length] = '\0';
    }
    std::memcpy(SYSPATH, path, length + 1);
    return nullptr;
}
