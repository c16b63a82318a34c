// set: the users a selection takes, changed by an edit; undo: a set put
// back. A dry run lists each user with its level and flags before and
// after and writes nothing.
#include <cstdio>
#include <cstring>
#include <string>

#include <kxboard/board/change.h>
#include <kxboard/board/change_journal.h>
#include <kxboard/board/owner.h>
#include <kxboard/board/user_scan.h>
#include "kx_board/commands.h"
#include "kx_board/restore.h"
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace {

std::string flag_list(std::uint16_t flags) { return flags == 0 ? "none" : flag_numbers(flags); }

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

namespace {

// A set as the engine's rule: the selection judged on the record and its
// number, the edit made on the buffer (the engine prepares it after).
class selection_rule final : public change_rule {
public:
    selection_rule(const user_selection& who, const user_edit& what) : who_(who), what_(what) {}
    // A record of no number is taken only where no number is asked for.
    bool selects(const USERSDATA& user) const override { return who_.users.empty() && who_.selects(0, user); }
    void edit(USERSDATA& user) const override { what_.apply(user); }
    bool selects_at(std::int32_t n, const USERSDATA& user) const override { return who_.selects(n, user); }
    void edit_at(std::int32_t, USERSDATA& user) const override { what_.apply(user); }
    std::string description() const override { return change_text(who_, what_); }

private:
    const user_selection& who_;
    const user_edit& what_;
};

}  // namespace

void listed_rows::listed(std::int32_t n, const USERSDATA& before, const USERSDATA& after) {
    bool clamped = false;
    if (edit_ != nullptr) static_cast<void>(edit_->new_level(before, clamped));
    say(change_row(n, before, after, clamped, edit_ == nullptr));
}

change_result list_read_only(const change_rule& rule, change_listing& listing, change_hooks& hooks) {
    keep_user_base_open(true);
    const change_result result = list_change(rule, listing, hooks);
    keep_user_base_open(false);
    return result;
}

int board_hooks::stop_signal() { return dos::break_signal(); }
void board_hooks::say(const std::string& text) { out(text); }
void board_hooks::say_error(const std::string& text) {
    flush_out();
    if (!text.empty()) dos::print_error(text.c_str());
}
bool board_hooks::prepare_undo(bool) {
    detect_share();
    return true;
}

// The engine's status as kx_board ends with it: kx_grd10's (0, 1, 128 +
// the signal, 255 for a log not written whole).
int engine_status(const change_result& result) {
    return result.exit_status < 0 ? 255 : result.exit_status;
}

int set_users(const options& given) {
    work_as_board_owner();
    dos::watch_break();
    if (!given.dry_run) {
        if (!toolkit_startup()) return kProblems;
        const selection_rule rule(given.who, given.what);
        board_hooks hooks;
        // Every user at one level given another, and nothing else: the
        // change kx_grd10 makes, made as the engine makes kx_grd10's (its
        // journal lines from the levels alone, its run line "from A to B").
        const user_selection& who = given.who;
        const user_edit& what = given.what;
        const bool one_level = who.level_given && who.level_low == who.level_high && who.flags_set == 0 &&
                               who.flags_clear == 0 && who.name.empty() && !who.counter_below_given &&
                               !who.counter_above_given && who.users.empty() && what.to_level_given &&
                               !what.add_level_given && what.set_flags == 0 && what.clear_flags == 0;
        // Users named by number: the run goes through their records alone.
        change_range range;
        if (!who.users.empty()) {
            range.first = who.users.front().first;
            range.last = who.users.back().last;
        }
        const change_result result = one_level ? run_change(level_change(who.level_low, what.to_level), board_place(), hooks)
                                               : run_change(rule, board_place(), hooks, range);
        if (result.exit_status == 0 && !given.quiet) {
            const std::string changed = "Changed " + std::to_string(result.changed) + " of " +
                                        std::to_string(result.count) + (result.count == 1 ? " user" : " users") +
                                        " (" + change_text(given.who, given.what) + ")";
            const std::string run = std::to_string(result.run_number);
            say(result.run_number == 0 ? changed + ": nothing to journal; reported in KX_BOARD.LOG."
                                       : changed + ", journalled in KX_BOARD.UND as run " + run +
                                             " and reported in KX_BOARD.LOG; kx_board undo --run " + run +
                                             " puts it back.");
        }
        return engine_status(result);
    }
    if (!toolkit_startup_read_only()) return kProblems;
    say("Dry run: nothing is written, created or appended.");
    say("Change: " + change_text(given.who, given.what));
    say("  Record  User name                     Change");
    const selection_rule rule(given.who, given.what);
    board_hooks hooks;
    listed_rows rows(&given.what);
    const change_result result = list_read_only(rule, rows, hooks);
    if (result.exit_status != 0) return engine_status(result);
    say(std::to_string(result.changed) + " of " + std::to_string(result.count) +
        (result.count == 1 ? " user" : " users") + " would change.");
    return kAllWell;
}

int undo_set(const options& given) {
    work_as_board_owner();
    dos::watch_break();
    // The board's files opened as a set opens them, beneath the board's
    // held directories.
    if (!(given.dry_run ? toolkit_startup_read_only() : toolkit_startup())) return kProblems;
    board_hooks hooks;
    const change_result result = undo_change(board_place(), given.dry_run, given.run, hooks);
    if (result.exit_status == 0 && !given.dry_run && !given.quiet) {
        std::string line = "Undid run " + std::to_string(result.run_number) + " of KX_BOARD.UND: " +
                           std::to_string(result.changed) + (result.changed == 1 ? " user" : " users") +
                           " restored";
        if (result.left_alone != 0)
            line += ", " + std::to_string(result.left_alone) + " left alone (changed since, named above)";
        say(line + ".");
    }
    return engine_status(result);
}

