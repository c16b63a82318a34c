#include "tool/run.h"

#include "tool/config.h"
#include "tool/report.h"
#include "tool/screen.h"
#include "toolkit/hostfiles.h"

std::int16_t change_levels() {
    users.open_standard();
    const std::int32_t count = users.records();
    open_report();
    write_report_header();
    show_banner();

    // The change rule; true when the record is to be written back.
    auto change_level = [](USERSDATA& user) {
        if (user.security_level != old_level) return false;
        user.security_level = new_level;
        prepare_user_record(user);
        return true;
    };
    Spinner spinner;
    for (std::int32_t n = 1; n <= count; ++n) {
        spinner.step();
        // Read, compare, change and write-back under one record lock, so
        // that a node's change to the same record is never lost.
        if (users.update(n, change_level)) write_report_row(users.record);
    }

    users.close();
    return close_report();
}
