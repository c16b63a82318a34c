// set: the users a selection takes, changed by an edit; undo: a set put
// back. A dry run lists each user with its level and flags before and
// after and writes nothing.
#include <cstdio>
#include <cstring>
#include <string>

#include <kxboard/board/owner.h>
#include <kxboard/board/user_scan.h>
#include "kx_board/commands.h"
#include "kx_board/restore.h"
#include <kxboard/platform/dos.h>

using namespace kxboard;

namespace {

std::string flag_list(std::uint16_t flags) {
    if (flags == 0) return "none";
    std::string text;
    for (int k = 0; k < kBoardFlagCount; ++k) {
        if ((flags & flag_bit(k)) == 0) continue;
        if (!text.empty()) text += ',';
        text += std::to_string(k);
    }
    return text;
}

}  // namespace

// "level 10 -> 30, flags 3 -> 3,4": what a change does to a user's known
// fields; a field the change leaves is given once ("flags 3").
std::string change_row_text(const USERSDATA& before, const USERSDATA& after, bool clamped, bool other_bytes) {
    const int old_level = before.security_level.get(), new_level = after.security_level.get();
    std::string text = "level " + std::to_string(old_level);
    if (new_level != old_level) text += " -> " + std::to_string(new_level);
    if (clamped) text += " (held at " + std::to_string(new_level) + ")";
    const std::uint16_t old_flags = user_flags(before), new_flags = user_flags(after);
    text += ", flags " + flag_list(old_flags);
    if (new_flags != old_flags) text += " -> " + flag_list(new_flags);
    if (other_bytes) {
        // The bytes besides the level and the board's flag bits.
        USERSDATA same = after;
        same.security_level = before.security_level;
        set_user_flags(same, user_flags(before));
        const auto* a = reinterpret_cast<const unsigned char*>(&before);
        const auto* b = reinterpret_cast<const unsigned char*>(&same);
        int differ = 0;
        for (std::size_t i = 0; i < sizeof before; ++i) differ += a[i] != b[i];
        if (!same_name(before, after)) text += ", name " + shown(field_text(after.user_name, sizeof after.user_name));
        if (differ != 0) text += ", " + std::to_string(differ) + (differ == 1 ? " other byte" : " other bytes");
    }
    return text;
}

// One listed user: "      12  Night Owl                     level 10 -> 30, flags 3".
std::string change_row(std::int32_t n, const USERSDATA& before, const USERSDATA& after, bool clamped,
                       bool other_bytes) {
    std::string name;
    add_shown(name, before.user_name, strnlen(before.user_name, sizeof before.user_name));
    char number[16];
    std::snprintf(number, sizeof number, "%8ld  ", static_cast<long>(n));
    if (name.size() < 28) name.append(28 - name.size(), ' ');
    return number + name + "  " + change_row_text(before, after, clamped, other_bytes);
}

int set_users(const options& given) {
    work_as_board_owner();
    dos::watch_break();
    if (!given.dry_run) {
        complain("set changes users through the change engine, which this build lacks; give -n to list them");
        return kProblems;
    }
    if (!toolkit_startup_read_only()) return kProblems;
    say("Dry run: nothing is written, created or appended.");
    say("Change: " + change_text(given.who, given.what));
    say("  Record  User name                     Change");
    std::int32_t listed = 0;
    const std::int32_t last = given.who.last_number();
    const scan_result result = scan_blocks(users, [&](std::int32_t from, const USERSDATA* block, std::int32_t count) {
        for (std::int32_t i = 0; i < count; ++i) {
            if (!given.who.selects(from + i, block[i])) continue;
            USERSDATA after = block[i];
            const bool clamped = given.what.apply(after);
            prepare_user_record(after);
            say(change_row(from + i, block[i], after, clamped, false));
            ++listed;
        }
        return from + count <= last && dos::break_signal() == 0;
    });
    say(std::to_string(listed) + " of " + std::to_string(result.records) +
        (result.records == 1 ? " user" : " users") + " would change.");
    tell_unread(users.path, result);
    if (!result.unread.empty()) return kIncomplete;
    return kAllWell;
}

int undo_set(const options&) {
    complain("undo goes through the change engine, which this build lacks");
    return kProblems;
}

