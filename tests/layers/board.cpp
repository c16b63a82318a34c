// Links board over toolkit, records and platform alone. The calls run only
// when asked for (never by the check): linking is what they test.
#include <kxboard/board/board.h>
#include <kxboard/board/change.h>
#include <kxboard/board/counters.h>
#include <kxboard/board/holders.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/board/messages.h>
#include <kxboard/board/name_index.h>
#include <kxboard/board/user_scan.h>
#include <kxboard/board/user_select.h>
#include <kxboard/board/whoson.h>

using namespace kxboard;

// Without arguments, main evaluates only the three small checks in its final return and reports
// them as the exit status. With an argument, it first starts the toolkit, then passes that one
// string wherever a path, name or text is needed, with 1 for most numbers. Results of the calls
// are discarded, so after a successful startup the status still comes from the final checks.
int main(int argc, char** argv) {
    if (argc > 1) {
        // A failed startup gives status 1, the same as a failed final check, and skips every call
        // below.
        if (!toolkit_startup()) return 1;
        set_nodepath(argv[1]);
        sysdat1.create_default();
        sysdat2.create_default();
        node.create_default();
        usersidx.find(argv[1]);
        usersidx.add(argv[1], 1);
        usersidx.rename(argv[1], argv[1]);
        events.open_standard(argv[1]);
        mhdr.open_standard(1);
        find_message(mhdr, 1);
        find_message_from(mhdr, 1);
        find_message_with(mhdr, 1, 1);
        open_message_file(1, "TXT");
        count_message(argv[1], argv[1], 1);
        adjust_message_count(argv[1], 1, 1);
        adjust_conference_counts(1, 1);
        user_number(argv[1]);
        static_cast<void>(scan_blocks(users, [](std::int32_t, const USERSDATA*, std::int32_t) { return true; }));
        {
            user_selection who;
            user_edit what;
            std::string why;
            static_cast<void>(who.name.parse(argv[1], why));
            // apply runs only if selects returns true, yet both are referenced and so must link
            // either way.
            static_cast<void>(who.selects(1, users.record) && what.apply(users.record));
            static_cast<void>(change_text(who, what) + who.contradiction() + what.contradiction());
        }
        whoson_has_data(whoson, 1);
        whoson_getc(whoson, 1);
        whoson_putc(whoson, 1, 'a');
        whoson_puts(whoson, 1, argv[1]);
        holder_lines(watch_board_holders(0, true));
        {
            // The change engine, for any program and through the handle.
            change_hooks hooks;
            const level_change rule(1, 2);
            // listing must outlive both list_change, which takes the object itself, and
            // board->change, which takes its address.
            struct : change_listing {
                void listed(std::int32_t, const USERSDATA&, const USERSDATA&) override {}
            } listing;
            static_cast<void>(list_change(rule, listing, hooks));
            static_cast<void>(open_change_files(board_place(), hooks));
            static_cast<void>(run_change(rule, tool_place(), hooks));
            static_cast<void>(undo_change(board_place(), true, 0, hooks));
            auto board = Board::open(argv[1]);
            // The result of open is tested before any call through it.
            if (board) {
                static_cast<void>(board->change(rule, true, &listing));
                static_cast<void>(board->undo(0, true));
                static_cast<void>(board->change_user(1, [](USERSDATA&) { return false; }));
            }
        }
        close_all_streams();
    }
    // && binds tighter than ?:, so status 0 needs all three comparisons to hold; clamped_count(1,
    // 1) giving 1 instead of 2 would end with 1.
    return clamped_count(1, 1) == 2 && counter_record(1, 1) == 0 && name_hash("") == 0 ? 0 : 1;
}
