// The Python module kxboard: the board file toolkit for sysop scripts and
// board tools, on the same files and the same locks as the nodes.
//
// Every call into the library runs with the GIL released and under one
// mutex, so that a lock wait lets other Python threads run while the
// library, whose state is one for the whole process, is entered by one
// thread at a time. Failures reach a handler that keeps the first one of
// the call; it is raised as kxboard.BoardError once the call has returned.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kxboard/board/counters.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/board/owner.h>
#include <kxboard/board/name_index.h>
#include <kxboard/board/whoson.h>
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/held.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/version.h>

using namespace kxboard;

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- failures
struct failure {
    bool set = false;
    std::string message, path, reason;
    int dos_error = 0;
};

failure g_failure;  // the first failure of the call in progress

void keep_failure(const toolkit_error& error) {
    if (g_failure.set) return;
    g_failure.set = true;
    g_failure.message = error.message ? error.message : "";
    g_failure.path = error.path ? error.path : "";
    g_failure.dos_error = error.dos_error;
    g_failure.reason = error.reason ? error.reason : "";
}

PyObject* g_board_error = nullptr;  // kxboard.BoardError, kept for the life of the process

[[noreturn]] void raise_board_error(const failure& f) {
    py::object error = py::reinterpret_borrow<py::object>(g_board_error)(f.message, f.path, f.dos_error, f.reason);
    PyErr_SetObject(g_board_error, error.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_board_error(const std::string& message, const std::string& path = "", int dos_error = 0,
                                    const std::string& reason = "") {
    failure f;
    f.set = true;
    f.message = message;
    f.path = path;
    f.dos_error = dos_error;
    f.reason = reason;
    raise_board_error(f);
}

// ---------------------------------------------------------------- calls
std::mutex g_library;                       // one thread in the library at a time
std::atomic<std::thread::id> g_caller{};    // the thread inside it

struct caller_scope {
    caller_scope() {
        g_caller = std::this_thread::get_id();
        g_failure = failure{};
    }
    ~caller_scope() { g_caller = std::thread::id{}; }
};

// Runs work (which returns a value) in the library without the GIL, and
// raises the first failure the library reported meanwhile.
void refuse_reentry() {
    if (g_caller.load() == std::this_thread::get_id())
        throw std::runtime_error("kxboard was called from inside one of its own calls (a lock-wait handler)");
}

template <typename Work>
auto in_library(Work&& work) -> decltype(work()) {
    refuse_reentry();
    std::optional<decltype(work())> result;
    failure seen;
    {
        py::gil_scoped_release without_gil;
        std::lock_guard<std::mutex> lock(g_library);
        caller_scope scope;
        result.emplace(work());
        seen = std::move(g_failure);
    }
    if (seen.set) raise_board_error(seen);
    return std::move(*result);
}

// ---------------------------------------------------------------- lock waits
PyObject* g_wait_started = nullptr;
PyObject* g_wait_ended = nullptr;

void tell_waiter(PyObject* handler, std::uint32_t offset, std::uint32_t length, const char* which) {
    if (!handler) return;
    py::gil_scoped_acquire with_gil;
    try {
        py::reinterpret_borrow<py::object>(handler)(offset, length);
    } catch (py::error_already_set& error) {
        error.discard_as_unraisable(which);
    }
}
void wait_started(dos::Stream*, std::uint32_t offset, std::uint32_t length) {
    tell_waiter(g_wait_started, offset, length, "kxboard lock-wait handler (started)");
}
void wait_ended(dos::Stream*, std::uint32_t offset, std::uint32_t length) {
    tell_waiter(g_wait_ended, offset, length, "kxboard lock-wait handler (ended)");
}

void set_lock_wait_handlers(py::object started, py::object ended) {
    for (py::object* handler : {&started, &ended})
        if (!handler->is_none() && !PyCallable_Check(handler->ptr()))
            throw py::type_error("a lock-wait handler must be callable or None");
    refuse_reentry();
    // The mutex is awaited without the GIL, which a call in progress needs
    // to tell its handlers.
    py::gil_scoped_release without_gil;
    std::lock_guard<std::mutex> lock(g_library);
    py::gil_scoped_acquire with_gil;
    Py_XDECREF(g_wait_started);
    Py_XDECREF(g_wait_ended);
    g_wait_started = started.is_none() ? nullptr : started.inc_ref().ptr();
    g_wait_ended = ended.is_none() ? nullptr : ended.inc_ref().ptr();
    lock_wait_started = g_wait_started ? wait_started : nullptr;
    lock_wait_ended = g_wait_ended ? wait_ended : nullptr;
}

// ---------------------------------------------------------------- text
// Names and texts are the board's code page 437: str goes through it,
// bytes as they are. The toolkit takes NUL-terminated texts.
std::string board_text(const py::handle& text, const char* what) {
    std::string bytes;
    if (py::isinstance<py::str>(text)) bytes = py::bytes(text.attr("encode")("cp437")).cast<std::string>();
    else if (py::isinstance<py::bytes>(text)) bytes = text.cast<std::string>();
    else throw py::type_error(std::string(what) + " must be str or bytes");
    if (bytes.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " holds a NUL character");
    return bytes;
}

py::str from_board(const char* field, std::size_t size) {
    const std::size_t length = strnlen(field, size);
    return py::bytes(field, length).attr("decode")("cp437");
}

// A DOS path as given, or the DOS path of a host path.
std::string dos_path(const py::handle& given) {
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("fspath")(given);
    if (!py::isinstance<py::str>(path)) throw py::type_error("a directory must be str or os.PathLike[str]");
    const std::string text = path.cast<std::string>();
    // The toolkit's paths end at a NUL: "/b\0/x" would be the board at /b.
    if (text.find('\0') != std::string::npos) throw py::value_error("a directory holds a NUL character");
    const bool dos = text.find('\\') != std::string::npos ||
                     (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])));
    const std::string bytes = py::bytes(os.attr("fsencode")(dos ? path : os.attr("path").attr("abspath")(path)));
    if (dos) return bytes;
    char out[4096];
    if (!dos::dos_path_of(bytes.c_str(), out, sizeof out)) raise_board_error("Path too long: " + bytes, bytes);
    return out;
}

// ---------------------------------------------------------------- values
std::int16_t to_int16(long long value, const char* what) {
    if (value < -32768 || value > 32767) throw py::value_error(std::string(what) + " must lie in -32768 to 32767");
    return static_cast<std::int16_t>(value);
}

struct User {
    std::int32_t number;
    std::string name;  // as the record holds it, up to its NUL
    std::int16_t level;
    std::int32_t counter;
    std::string flags;
};

User user_of(std::int32_t number, const USERSDATA& record) {
    return {number, std::string(record.user_name, strnlen(record.user_name, sizeof record.user_name)),
            record.security_level.get(), record.user_counter.get(),
            std::string(reinterpret_cast<const char*>(record.flags), sizeof record.flags)};
}

// ---------------------------------------------------------------- the board
void close_every_file() {
#define KX_CLOSE_STARTED(type, instance, name, step) instance.close();
#define KX_CLOSE_OTHER(type, instance) instance.close();
    KXBOARD_HOST_FILES(KX_CLOSE_STARTED, KX_CLOSE_OTHER)
#undef KX_CLOSE_STARTED
#undef KX_CLOSE_OTHER
}

struct Board;
Board* g_open_board = nullptr;  // the toolkit's files are one set per process

struct Board {
    std::string system_dir, node_dir;
    bool read_only;
    bool open = false;
    std::string name;

    Board(const py::handle& system, const py::handle& node_path, bool read_only_)
        : system_dir(dos_path(system)), node_dir(node_path.is_none() ? "" : dos_path(node_path)),
          read_only(read_only_) {}
    ~Board() {
        if (open) {
            // Dropped while open: the files are closed all the same.
            try {
                close();
            } catch (...) {
            }
        }
    }

    void check_open() const {
        if (!open) throw py::value_error("the board is not open: use it in a with block");
    }

    void enter() {
        if (open) throw py::value_error("the board is open already");
        if (g_open_board)
            raise_board_error("A board is open already in this process: " + g_open_board->system_dir,
                              g_open_board->system_dir);
        if (system_dir.size() + 1 > kMaxPath) raise_board_error("Path too long: " + system_dir, system_dir);
        if (node_dir.size() > kMaxPath) raise_board_error("Path too long: " + node_dir, node_dir);
        std::string refusal;
        const bool started = in_library([this, &refusal] {
            if (!set_syspath(system_dir.c_str()) || !set_nodepath(node_dir.c_str())) return false;
            // A library does not change the identity of the process that
            // uses it: run as root, it refuses a board that is another
            // account's (or one others can change), before it opens or
            // makes anything there.
            if (owner_refusal(&refusal)) {
                dos::release_directories();
                return false;
            }
            // A board is a directory with SYSDAT1.DAT: it is opened for
            // reading first, so that start-up creates nothing in a
            // directory that is none (the open reports why not).
            sysdat1.open_read_only(joined_path(SYSPATH, board_file::kSysdat1).c_str());
            const bool board_there = sysdat1.is_open == 1;
            sysdat1.close();
            const bool done = board_there && (read_only ? toolkit_startup_read_only() : toolkit_startup());
            if (!done) {
                close_every_file();
                dos::release_directories();
            }
            else name = std::string(sysdat1.record.bbs_name, strnlen(sysdat1.record.bbs_name, sizeof sysdat1.record.bbs_name));
            return done;
        });
        if (!refusal.empty()) raise_board_error("Refused as root: " + refusal, system_dir);
        if (!started) raise_board_error("Start-up did not complete: " + system_dir, system_dir);
        open = true;
        g_open_board = this;
    }

    void close() {
        if (!open) return;
        open = false;
        if (g_open_board == this) g_open_board = nullptr;
        in_library([] {
            close_every_file();
            dos::release_directories();  // the next board's are found afresh
            return true;
        });
    }

    // Opens WHOSON.DAT on first use: for update when it exists, else for
    // reading only, which creates nothing and reports why it is missing.
    void open_whoson() {
        if (whoson.is_open == 1) return;
        const std::string path = joined_path(SYSPATH, "MWORK\\WHOSON.DAT");
        if (!read_only && file_exists(path.c_str()) == 1) whoson.open_standard();
        else whoson.open_read_only(path.c_str());
        if (!read_only && whoson.is_open == 1 && whoson.read_only) whoson.open_standard();
    }
};

using BoardRef = std::shared_ptr<Board>;

// ---------------------------------------------------------------- users
inline constexpr std::int32_t kBlock = 64;  // records a block read of the user base takes

struct Users {
    BoardRef board;
};

struct UsersIterator {
    BoardRef board;
    std::int32_t next = 1, count = 0;
    std::vector<USERSDATA> block;
    std::int32_t block_first = 0, block_size = 0;
};

std::int32_t user_count(Board& board) {
    board.check_open();
    return in_library([] { return users.records(); });
}

// Records first .. first + size - 1 into block: one transfer under a shared
// lock on exactly their bytes, or, while a peer keeps that from us beyond a
// brief wait, each record under its own lock.
bool read_block(std::int32_t first, std::int32_t size, USERSDATA* block) {
    if (users.is_open == 1 && hold_records_shared(users.stream, block, sizeof(USERSDATA), first, size)) {
        unlock_records(users.stream, sizeof(USERSDATA), first, size);
        return true;
    }
    for (std::int32_t i = 0; i < size; ++i) {
        if (!users.read(first + i)) return false;
        block[i] = users.record;
    }
    return true;
}

User next_user(UsersIterator& it) {
    it.board->check_open();
    if (it.next > it.count) throw py::stop_iteration();
    if (it.next >= it.block_first + it.block_size) {
        const std::int32_t first = it.next, size = std::min(kBlock, it.count - it.next + 1);
        it.block.resize(static_cast<std::size_t>(size));
        if (!in_library([&] { return read_block(first, size, it.block.data()); }))
            raise_board_error("Unable to read: " + std::string(users.path), users.path);
        it.block_first = first;
        it.block_size = size;
    }
    const std::int32_t n = it.next++;
    return user_of(n, it.block[static_cast<std::size_t>(n - it.block_first)]);
}

User user_at(Board& board, long long n) {
    board.check_open();
    if (n < 1 || n > 0x7FFFFFFF) throw py::index_error("user numbers count from 1");
    const auto number = static_cast<std::int32_t>(n);
    std::optional<User> found = in_library([number]() -> std::optional<User> {
        if (number > users.records() || !users.read(number)) return std::nullopt;
        return user_of(number, users.record);
    });
    if (!found) throw py::index_error("no user " + std::to_string(n));
    return *found;
}

py::object find_user(Board& board, const py::handle& name) {
    board.check_open();
    const std::string text = board_text(name, "a name");
    std::optional<User> found = in_library([&text]() -> std::optional<User> {
        const std::int16_t number = user_number(text.c_str());
        if (number == -1) return std::nullopt;
        const std::int32_t n = static_cast<std::uint16_t>(number);
        if (!users.read(n)) return std::nullopt;
        return user_of(n, users.record);
    });
    return found ? py::cast(*found) : py::none();
}

int set_level(Board& board, long long n, long long level) {
    board.check_open();
    const std::int16_t new_level = to_int16(level, "a level");
    if (n < 1 || n > 0x7FFFFFFF) throw py::index_error("user numbers count from 1");
    const auto number = static_cast<std::int32_t>(n);
    enum class outcome { written, missing, not_written };
    std::int16_t before = 0;
    const outcome result = in_library([&] {
        if (number > users.records()) return outcome::missing;
        const bool written = users.update(number, [&](USERSDATA& user) {
            before = user.security_level;
            user.security_level = new_level;
            prepare_user_record(user);
            return true;
        });
        return written ? outcome::written : outcome::not_written;
    });
    if (result == outcome::missing) throw py::index_error("no user " + std::to_string(n));
    if (result == outcome::not_written) raise_board_error("Unable to write: " + std::string(users.path), users.path);
    return before;
}

// ---------------------------------------------------------------- who's on
struct WhosOn {
    BoardRef board;
    std::int16_t node;
};

WhosOn whoson_of(const BoardRef& board, long long node) {
    board->check_open();
    if (node < 1 || node > 32767) throw py::value_error("node numbers run from 1 to 32767");
    return {board, static_cast<std::int16_t>(node)};
}

int put_text(WhosOn& queue, const py::handle& text) {
    queue.board->check_open();
    const std::string bytes = board_text(text, "the text");
    Board& board = *queue.board;
    return in_library([&] {
        board.open_whoson();
        return whoson.is_open == 1 ? whoson_puts(whoson, queue.node, bytes.c_str()) : 0;
    });
}

inline constexpr int kRingHolds = 1023;  // unread bytes a queue holds at most

py::bytes take_text(WhosOn& queue) {
    queue.board->check_open();
    Board& board = *queue.board;
    refuse_reentry();
    std::string taken;
    failure later;
    {
        // In rounds of whoson_gets (each one lock, up to a line end) until
        // the queue is empty; bytes put meanwhile beyond a ring's worth are
        // left for the next take.
        py::gil_scoped_release without_gil;
        std::lock_guard<std::mutex> lock(g_library);
        caller_scope scope;
        board.open_whoson();
        char line[kRingHolds + 1];
        while (whoson.is_open == 1 && static_cast<int>(taken.size()) < kRingHolds) {
            const int got = whoson_gets(whoson, queue.node, line, static_cast<int>(sizeof line));
            if (got <= 0) break;
            taken.append(line, static_cast<std::size_t>(got));
        }
        later = std::move(g_failure);
    }
    if (later.set) {
        // The bytes already taken are not lost: they go with the exception.
        py::object error = py::reinterpret_borrow<py::object>(g_board_error)(later.message, later.path,
                                                                               later.dos_error, later.reason);
        error.attr("taken") = py::bytes(taken);
        PyErr_SetObject(g_board_error, error.ptr());
        throw py::error_already_set();
    }
    return py::bytes(taken);
}

bool has_data(WhosOn& queue) {
    queue.board->check_open();
    Board& board = *queue.board;
    return in_library([&] {
        board.open_whoson();
        return whoson.is_open == 1 && whoson_has_data(whoson, queue.node) == 1;
    });
}

// ---------------------------------------------------------------- counters
std::int16_t conference_of(long long conference) {
    if (conference < 1 || conference > mconf_count)
        throw py::value_error("conference " + std::to_string(conference) + " is not one of 1 to " +
                              std::to_string(mconf_count));
    return static_cast<std::int16_t>(conference);
}

void count_one(Board& board, const py::handle& name, long long conference, const py::handle& sender) {
    board.check_open();
    const std::int16_t c = conference_of(conference);
    const std::string to = board_text(name, "a name");
    const std::string from = sender.is_none() ? std::string() : board_text(sender, "a sender's name");
    enum class outcome { counted, no_receiver, no_sender };
    const outcome result = in_library([&] {
        if (user_number(to.c_str()) == -1) return outcome::no_receiver;
        if (!from.empty() && user_number(from.c_str()) == -1) return outcome::no_sender;
        count_message(from.c_str(), to.c_str(), c);
        return outcome::counted;
    });
    if (result == outcome::no_receiver) throw py::key_error(py::str(name).cast<std::string>());
    if (result == outcome::no_sender) throw py::key_error(py::str(sender).cast<std::string>());
}

int count_of(Board& board, const py::handle& name, long long conference) {
    board.check_open();
    const std::int16_t c = conference_of(conference);
    const std::string text = board_text(name, "a name");
    const std::int16_t count = in_library([&] { return message_count(text.c_str(), c); });
    if (count == -1) throw py::key_error(py::str(name).cast<std::string>());
    return count;
}

// ---------------------------------------------------------------- BoardError
const char* const kBoardErrorSource = R"PY(
import errno as _errno

# DOS errors as the system's errno, as Python maps a Windows error.
_ERRNO_OF_DOS = {1: _errno.EINVAL, 2: _errno.ENOENT, 4: _errno.EMFILE, 5: _errno.EACCES, 6: _errno.EBADF,
                 31: _errno.EIO, 32: _errno.EACCES, 33: _errno.EACCES, 80: _errno.EEXIST}

class BoardError(OSError):
    """A failure the toolkit reported.

    message   -- the toolkit's message, e.g. 'Unable to open: C:\\BBS\\MWORK\\USERS.DAT'
    path      -- the DOS path of the file concerned ('' when none)
    dos_error -- the DOS error number (2 file not found, 5 access denied,
                 32 sharing violation, 33 lock violation, ...); 0 when none is known
    reason    -- the system's own reason ('Permission denied'); '' when it gave none

    As an OSError, errno is the DOS error's errno (None when there is
    none), strerror the reason (or the message) and filename the path.
    """

    def __init__(self, message, path="", dos_error=0, reason=""):
        super().__init__(_ERRNO_OF_DOS.get(dos_error), reason or message, path or None)
        self.message = message
        self.path = path
        self.dos_error = dos_error
        self.reason = reason

    def __reduce__(self):
        return (type(self), (self.message, self.path, self.dos_error, self.reason))

    def __str__(self):
        text = self.message
        if self.dos_error:
            text += " (DOS error %d%s)" % (self.dos_error, ": " + self.reason if self.reason else "")
        elif self.reason:
            text += " (%s)" % self.reason
        return text
)PY";

}  // namespace

PYBIND11_MODULE(kxboard, m) {
    m.doc() = R"(The board file toolkit from Python.

Opens a multi-node DOS board's files beside its running nodes, under the
same region locks, and works on them: the user base and its name index,
message counters and the nodes' who's-on queues.

    with kxboard.Board("/srv/bbs") as board:
        for user in board.users:
            print(user.number, user.name, user.level)

Names and texts are the board's code page 437: a str goes in and comes out
through it, bytes are passed as they are. Every failure the toolkit reports
raises BoardError (an OSError). Nothing in the module ends the interpreter.

The toolkit's files are one set per process: one Board is open at a time.
The module is for one thread at a time; calls from several threads are
taken one after the other. A lock wait (a node holds the record) releases
the GIL, so other threads run meanwhile; set_lock_wait_handlers tells a
script when a wait has begun and ended.)";
    m.attr("__version__") = version();

    py::dict scope;
    scope["__name__"] = "kxboard";
    py::exec(kBoardErrorSource, scope);
    py::object board_error = scope["BoardError"];
    g_board_error = board_error.inc_ref().ptr();
    m.attr("BoardError") = board_error;

    set_error_handler(keep_failure);

    py::class_<User>(m, "User", "One user of the user base, as read from USERS.DAT.")
        .def_readonly("number", &User::number, "The user number: the record number in USERS.DAT, from 1.")
        .def_property_readonly("name", [](const User& u) { return from_board(u.name.data(), u.name.size()); },
                               "The user's name (str, through code page 437).")
        .def_readonly("level", &User::level, "The security level.")
        .def_readonly("counter", &User::counter, "The user's message counter (user_counter).")
        .def_property_readonly("flags", [](const User& u) { return py::bytes(u.flags); },
                               "The record's 10 flag bytes; bit k is bit k % 8 of byte k // 8.")
        .def("__eq__", [](const User& a, const User& b) {
            return a.number == b.number && a.name == b.name && a.level == b.level && a.counter == b.counter &&
                   a.flags == b.flags;
        })
        .def("__repr__", [](const User& u) {
            return py::str("User(number={}, name={!r}, level={})").format(u.number, from_board(u.name.data(), u.name.size()),
                                                                      u.level);
        });

    py::class_<UsersIterator>(m, "UsersIterator", "Iterates the users in record order, in block reads.")
        .def("__iter__", [](UsersIterator& it) -> UsersIterator& { return it; })
        .def("__next__", next_user);

    py::class_<Users>(m, "Users", R"(The user base of an open board, USERS.DAT.

len(users) is the number of user records; users[n] is user n, from 1;
iterating reads every user in record order. Each record is read under the
toolkit's locks: iteration reads blocks of records, each under a shared lock
on exactly its bytes, and falls back to record-by-record reads, each waiting
for its lock, where a node holds part of a block. No lock is held between
two items.)")
        .def("__len__", [](Users& u) { return user_count(*u.board); }, "The number of user records.")
        .def("__getitem__", [](Users& u, long long n) { return user_at(*u.board, n); },
             "User n, counted from 1; IndexError when there is none.")
        .def("__iter__", [](Users& u) {
            UsersIterator it;
            it.board = u.board;
            it.count = user_count(*u.board);
            return it;
        }, "The users in record order.")
        .def("find", [](Users& u, py::handle name) { return find_user(*u.board, name); }, py::arg("name"),
             "The User whose name or alias the name index holds (letter case of a to z ignored), or None.")
        .def("set_level", [](Users& u, long long n, long long level) { return set_level(*u.board, n, level); },
             py::arg("number"), py::arg("level"),
             R"(Gives user `number` the security level `level`.

The record is read, changed and written back under one lock on it, with the
write preparation every user record gets (flag bits 10 to 79 and the
reserved tail cleared), as the level changer does. Returns the level the user
had. IndexError when there is no such user; BoardError when the record cannot
be written (a board opened with read_only=True).)");

    py::class_<WhosOn>(m, "WhosOn", R"(One node's who's-on queue in MWORK\WHOSON.DAT.

Each operation reads, changes and writes back the node's record under one
lock on it, waiting while a node holds it.)")
        .def("put", put_text, py::arg("text"),
             R"(Puts text (str through code page 437, or bytes) into the queue.

Returns the number of bytes stored: the queue holds at most 1023 unread
bytes, and what does not fit is dropped, so that a caller may put the rest
again later.)")
        .def("take", take_text,
             R"(Takes every unread byte of the queue and returns them as bytes (b'' when empty).

When a failure follows a part already taken, the BoardError raised carries
that part as its `taken` attribute.)")
        .def_property_readonly("has_data", has_data, "True when the queue holds unread bytes.")
        .def_property_readonly("node", [](const WhosOn& q) { return q.node; }, "The node number.");

    py::class_<Board, BoardRef>(m, "Board", R"(Board(system_dir, node_dir=None, read_only=False)

A board's files, open for a with block:

    with kxboard.Board("/srv/bbs") as board:
        ...

system_dir is the board's system directory (the one holding SYSDAT1.DAT), a
host path or a DOS path ('C:\\BBS'; a path with a backslash or a drive letter
is taken as a DOS path). node_dir is the node directory, for node files.
Entering the block runs the toolkit's start-up; with read_only=True the
start-up for a board this process may only read, which opens what exists for
reading and creates nothing. Leaving it closes every file. A directory
without SYSDAT1.DAT raises BoardError and nothing is created in it. A second
Board entered while one is open raises BoardError: the toolkit's files are
one set per process.)")
        .def(py::init([](py::handle system_dir, py::handle node_dir, bool read_only) {
                 return std::make_shared<Board>(system_dir, node_dir, read_only);
             }),
             py::arg("system_dir"), py::arg("node_dir") = py::none(), py::arg("read_only") = false)
        .def("__enter__", [](BoardRef board) {
            board->enter();
            return board;
        }, "Runs the start-up; the board.")
        .def("__exit__", [](Board& board, py::args) {
            board.close();
            return false;
        }, "Closes every file of the board.")
        .def("close", &Board::close, "Closes every file of the board (as leaving the with block does).")
        .def_property_readonly("is_open", [](const Board& b) { return b.open; }, "True inside the with block.")
        .def_property_readonly("read_only", [](const Board& b) { return b.read_only; },
                               "True when opened with read_only=True.")
        .def_property_readonly("system_dir", [](const Board& b) { return py::bytes(b.system_dir).attr("decode")("utf-8", "surrogateescape"); },
                               "The system directory as the DOS path the toolkit uses.")
        .def_property_readonly("name", [](const Board& b) {
            b.check_open();
            return from_board(b.name.data(), b.name.size());
        }, "The board's name from SYSDAT1.DAT (str).")
        .def_property_readonly("users", [](BoardRef b) {
            b->check_open();
            return Users{b};
        }, "The user base: a Users sequence.")
        .def_property_readonly("nodes", [](BoardRef b) {
            b->check_open();
            Board& board = *b;
            return in_library([&] {
                board.open_whoson();
                return whoson.is_open == 1 ? whoson.records() : 0;
            });
        }, "The number of nodes with a who's-on queue: the records of MWORK\\WHOSON.DAT.")
        .def("whoson", [](BoardRef b, long long node) { return whoson_of(b, node); }, py::arg("node"),
             "Node `node`'s who's-on queue: a WhosOn.")
        .def("count_message", [](Board& b, py::handle name, long long conference, py::handle sender) {
            count_one(b, name, conference, sender);
        }, py::arg("name"), py::arg("conference"), py::arg("sender") = py::none(),
             R"(Counts one message to user `name` in `conference` (1 to the board's conferences).

The user's message count in the conference rises by 1 under one lock on its
record, so that counts made at the same moment by nodes or other scripts are
never lost; with `sender`, the sender's message counter rises by 1 as well.
KeyError when the name index holds neither name; ValueError for a conference
the board does not have.)")
        .def("message_count", [](Board& b, py::handle name, long long conference) {
            return count_of(b, name, conference);
        }, py::arg("name"), py::arg("conference"),
             "User `name`'s message count in `conference` (0 when never raised); KeyError for an unknown name.");

    m.def("set_lock_wait_handlers", set_lock_wait_handlers, py::arg("started") = py::none(),
          py::arg("ended") = py::none(),
          R"(Sets the callables told of a lock wait: started(offset, length) once a wait
for a lock another process holds has lasted a quarter of a second, ended(offset,
length) when it ends, held or given up. None for none. They run in the waiting
thread; an exception from one is reported as unraisable and the wait goes on.
They may not call the board.)");
}
