// Links toolkit over records and platform alone: every service its headers
// declare is defined in it. The calls run only when asked for (never by the
// check), so that linking, not running, is what they test.
#include <cstring>

#include <kxboard/records/users.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/file_copy.h>
#include <kxboard/toolkit/held.h>
#include <kxboard/toolkit/locked_io.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/reader.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/utility.h>

using namespace kxboard;

// Given an argument, main uses argv[1] as the path for every file call, from the record file
// through streams and text readers to the copy, and then falls through to the part that runs in
// either case. That part calls detect_share, edits one string through three helpers and joins one
// path. The exit status is 0 only if both results match exactly, so a plain run still tests a
// little behaviour.
int main(int argc, char** argv) {
    if (argc > 1) {
        // Members of a class template are instantiated only where used, so a member not called
        // below would not have its own references linked.
        static DATAFILE<USERSDATA> file;
        file.open(argv[1]);
        file.create_new(argv[1]);
        file.read(1);
        file.write(1);
        file.read_or_zero(1);
        file.extend(1);
        file.update(1, [](USERSDATA&) { return false; });
        file.records();
        file.close();
        print_host_reason(argv[1]);
        dos::Stream* stream = shared_open(argv[1], "rb", dos::SH_DENYNO);
        char buffer[64];
        locked_read(buffer, 1, 1, stream);
        locked_write(buffer, 1, 1, stream);
        region_lock(stream, 0, 1);
        region_unlock(stream, 0, 1);
        lock_records(stream, 1, 1, 1);
        try_lock_records(stream, 1, 1, 1);
        unlock_records(stream, 1, 1, 1);
        held_read(stream, buffer, 1, 1, 1);
        held_write(stream, buffer, 1, 1, 1);
        // The upgrade starts from a shared hold, so it and its unlock run only when that hold was
        // obtained.
        if (hold_records_shared(stream, buffer, 1, 1, 1)) {
            upgrade_records(stream, 1, 1, 1);
            unlock_records(stream, 1, 1, 1);
        }
        file_length(stream);
        locked_getc(stream);
        locked_putc('a', stream);
        locked_gets(buffer, sizeof buffer, stream);
        locked_puts("", stream);
        locked_printf(stream, "%d", 1);
        locked_read_string(buffer, 8, stream);
        TEXTREADER* reader = reader_open(argv[1]);
        reader_getc(reader);
        reader_gets(buffer, sizeof buffer, reader);
        reader_close(reader);
        reader_close_all();
        copy_file(argv[1], argv[1]);
        open_or_create(argv[1]);
        file_exists(argv[1]);
        fatal_error("%s", argv[1]);
    }
    detect_share();
    // A writable array, because the helpers edit the text in place: the newline goes, then the two
    // leading spaces, then "hello world" becomes "Hello World".
    char text[] = "  hello world\n";
    strip_newline(text);
    trim_spaces(text);
    proper_case(text);
    // The directory has no trailing backslash, so joined_path has to supply the one before A.DAT.
    return std::strcmp(text, "Hello World") == 0 && joined_path("C:\\BBS", "A.DAT") == "C:\\BBS\\A.DAT" ? 0 : 1;
}
