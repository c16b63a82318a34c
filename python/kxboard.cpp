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
#include <structmember.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cctype>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kxboard/board/board.h>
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
#include <kxboard/toolkit/shown.h>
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

// Called by the library while a call is in progress, when the GIL is released, so it stores plain
// C++ strings and touches no Python object. Raising is left to the end of the call. Later failures
// are ignored until caller_scope clears the slot, and null texts become empty strings.
void keep_failure(const toolkit_error& error) {
    if (g_failure.set) return;
    g_failure.set = true;
    g_failure.message = error.message ? error.message : "";
    g_failure.path = error.path ? error.path : "";
    g_failure.dos_error = error.dos_error;
    g_failure.reason = error.reason ? error.reason : "";
}

PyObject* g_board_error = nullptr;  // kxboard.BoardError, kept for the life of the process

// Needs the GIL. The exception object is built first and then set as the pending error, so its
// message, path, dos_error and reason attributes reach the script; error_already_set picks up that
// pending error and pybind11 hands it back to Python.
[[noreturn]] void raise_board_error(const failure& f) {
    py::object error = py::reinterpret_borrow<py::object>(g_board_error)(f.message, f.path, f.dos_error, f.reason);
    PyErr_SetObject(g_board_error, error.ptr());
    throw py::error_already_set();
}

// For failures this module finds by itself. It fills a failure of its own and leaves g_failure
// alone, because the callers are outside the library at this point and do not hold the mutex that
// guards it.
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
// Atomic because refuse_reentry reads it without holding g_library. A thread finds its own id here
// only if it stored it itself, so the comparison is right even while another thread enters or
// leaves.
std::atomic<std::thread::id> g_caller{};    // the thread inside it

// Must be created with g_library held. It empties g_failure so that a failure left from earlier is
// not raised for this call, and its destructor clears the caller even when the work throws.
// Declared after the lock guard, it is destroyed before the mutex is let go.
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
        throw std::runtime_error("kxboard was called from inside one of its own calls (a lock-wait handler, or the where, edit or fn of a change)");
}

// work runs without the GIL, so it may use C++ values but no Python objects; arguments are
// converted before the call and results after it. It must return a value, since the result is kept
// in an optional, which also serves types without a default constructor.
template <typename Work>
auto in_library(Work&& work) -> decltype(work()) {
    refuse_reentry();
    std::optional<decltype(work())> result;
    failure seen;
    {
        // The GIL is given up before the mutex is awaited. A thread waiting for the mutex with the
        // GIL held would block the thread inside the library as soon as that one needed the GIL
        // for a wait handler, and neither could go on. At the closing brace the mutex is released
        // first and the GIL retaken last.
        py::gil_scoped_release without_gil;
        std::lock_guard<std::mutex> lock(g_library);
        caller_scope scope;
        result.emplace(work());
        // Moved out while the mutex is still held; once it is free, the next caller resets
        // g_failure.
        seen = std::move(g_failure);
    }
    // A reported failure takes precedence over the result: whatever work returned is dropped.
    // Callers therefore see a bad result of their own only when the library reported nothing.
    if (seen.set) raise_board_error(seen);
    return std::move(*result);
}

// ---------------------------------------------------------------- lock waits
PyObject* g_wait_started = nullptr;
// Like g_wait_started, this is an owned reference, or null for no handler. Both are replaced only
// with the mutex and the GIL held.
PyObject* g_wait_ended = nullptr;

// Runs on the waiting thread, deep inside a library call that gave up the GIL, hence the acquire
// before any Python object is touched. The handler gets a reference of its own for the length of
// the call.
void tell_waiter(PyObject* handler, std::uint32_t offset, std::uint32_t length, const char* which) {
    if (!handler) return;
    py::gil_scoped_acquire with_gil;
    try {
        py::reinterpret_borrow<py::object>(handler)(offset, length);
    } catch (py::error_already_set& error) {
        // The exception stops here, because it must not unwind through the library's frames while
        // a lock is being waited for. Python's unraisable hook receives it, with this text as the
        // context.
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
    // Both arguments are checked before anything is replaced, so a bad second handler leaves the
    // earlier pair in force.
    for (py::object* handler : {&started, &ended})
        if (!handler->is_none() && !PyCallable_Check(handler->ptr()))
            throw py::type_error("a lock-wait handler must be callable or None");
    refuse_reentry();
    // The mutex is awaited without the GIL, which a call in progress needs
    // to tell its handlers.
    py::gil_scoped_release without_gil;
    std::lock_guard<std::mutex> lock(g_library);
    // Taken after the mutex, the same order in which tell_waiter takes it inside a call. As no
    // thread waits for the mutex with the GIL held, the two cannot block each other. The GIL is
    // needed here for the reference counts below.
    py::gil_scoped_acquire with_gil;
    Py_XDECREF(g_wait_started);
    Py_XDECREF(g_wait_ended);
    // inc_ref gives the global a reference that outlives the argument, which is released when this
    // function returns.
    g_wait_started = started.is_none() ? nullptr : started.inc_ref().ptr();
    g_wait_ended = ended.is_none() ? nullptr : ended.inc_ref().ptr();
    // The library's hooks are installed only for handlers that exist, so a wait without handlers
    // never has to take the GIL.
    lock_wait_started = g_wait_started ? wait_started : nullptr;
    lock_wait_ended = g_wait_ended ? wait_ended : nullptr;
}

// ---------------------------------------------------------------- text
// Names and texts are the board's code page 437: str goes through it,
// bytes as they are. The toolkit takes NUL-terminated texts.
std::string board_text(const py::handle& text, const char* what) {
    std::string bytes;
    // A character that code page 437 lacks makes encode raise UnicodeEncodeError; it is not
    // replaced by another one, which could turn a name into a different user's.
    if (py::isinstance<py::str>(text)) bytes = py::bytes(text.attr("encode")("cp437")).cast<std::string>();
    else if (py::isinstance<py::bytes>(text)) bytes = text.cast<std::string>();
    else throw py::type_error(std::string(what) + " must be str or bytes");
    // The texts travel on as c_str(), which ends at the first NUL: the bytes AB, NUL, CD would
    // arrive as AB and could match the wrong name.
    if (bytes.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " holds a NUL character");
    return bytes;
}

// Code page 437 as Unicode, byte for byte as Python's "cp437" codec has it:
// the ASCII half as it is, the upper half below.
constexpr std::uint16_t kCp437Upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The str of `length` bytes of code page 437 (a new reference; nullptr
// with MemoryError set when there is no room), written straight into the
// string's own storage in the narrowest form Python keeps it in: one byte
// a character up to U+00FF, else two (no character of the code page lies
// beyond U+FFFF).
PyObject* cp437_str(const char* text, std::size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    unsigned char seen = 0;
    for (std::size_t i = 0; i < length; ++i) seen |= bytes[i];
    const auto size = static_cast<Py_ssize_t>(length);
    if (seen < 0x80) {
        PyObject* out = PyUnicode_New(size, 0x7F);
        if (out) std::memcpy(PyUnicode_1BYTE_DATA(out), bytes, length);
        return out;
    }
    Py_UCS4 widest = 0;
    for (std::size_t i = 0; i < length; ++i)
        if (bytes[i] >= 0x80) widest = std::max<Py_UCS4>(widest, kCp437Upper[bytes[i] - 0x80]);
    PyObject* out = PyUnicode_New(size, widest);
    if (!out) return nullptr;
    const auto at = [](unsigned char byte) -> std::uint16_t { return byte < 0x80 ? byte : kCp437Upper[byte - 0x80]; };
    if (widest <= 0xFF) {
        Py_UCS1* chars = PyUnicode_1BYTE_DATA(out);
        for (std::size_t i = 0; i < length; ++i) chars[i] = static_cast<Py_UCS1>(at(bytes[i]));
    } else {
        Py_UCS2* chars = PyUnicode_2BYTE_DATA(out);
        for (std::size_t i = 0; i < length; ++i) chars[i] = at(bytes[i]);
    }
    return out;
}

// A NUL-terminated field of the board's (its whole size when it holds no
// NUL) as str.
py::str from_board(const char* field, std::size_t size) {
    PyObject* text = cp437_str(field, strnlen(field, size));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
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
    // Tested in the wide type before narrowing: 32768 would otherwise turn into -32768 and be
    // stored as a valid level.
    if (value < -32768 || value > 32767) throw py::value_error(std::string(what) + " must lie in -32768 to 32767");
    return static_cast<std::int16_t>(value);
}

// ---------------------------------------------------------------- shown text
// A text as the command-line tools show it: C0 controls, DEL and the C1
// controls U+0080 to U+009F as \xNN, so that none reaches a terminal; a
// lone surrogate (from a decoding that kept bytes it could not read) as
// \uNNNN. Every other character is itself.
py::str shown_text(const py::str& text) {
    PyObject* object = text.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(object);
    const int kind = PyUnicode_KIND(object);
    const void* data = PyUnicode_DATA(object);
    std::string out;
    out.reserve(static_cast<std::size_t>(length));
    char escape[8];
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
            out += escape;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
            out += escape;
        } else {
            add_utf8(out, static_cast<char32_t>(c));
        }
    }
    return py::str(out);
}

// ---------------------------------------------------------------- the board
// A failure of the board handle, raised as the BoardError subclass its
// status picks (kxboard._board_error).
PyObject* g_board_error_of = nullptr;  // kxboard._board_error

[[noreturn]] void raise_failure(const failure_info& f, const std::string* taken = nullptr) {
    py::object error = py::reinterpret_borrow<py::object>(g_board_error_of)(status_name(f.status), f.message, f.path,
                                                                           f.os_errno);
    if (taken != nullptr) error.attr("taken") = py::bytes(*taken);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

template <typename T>
T value_of(Result<T> result) {
    if (!result) raise_failure(result.failure());
    return std::move(result).value();
}

// A Ctrl-C (or any signal with a Python handler) during a wait: the wait
// checks for it at each pause, without the GIL between, and cancels; the
// handler's exception is raised once the call has returned.
struct pending_exception {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
pending_exception g_pending;

bool check_signals_while_busy(void*, const busy_wait&) {
    py::gil_scoped_acquire with_gil;
    if (PyErr_CheckSignals() == 0) return true;
    if (g_pending.type == nullptr) PyErr_Fetch(&g_pending.type, &g_pending.value, &g_pending.traceback);
    else PyErr_Clear();
    return false;
}

// Raises the exception a signal handler raised during the call, if any.
void raise_pending() {
    if (g_pending.type == nullptr) return;
    PyErr_Restore(g_pending.type, g_pending.value, g_pending.traceback);
    g_pending = pending_exception{};
    throw py::error_already_set();
}

// Runs work on the handle in the library without the GIL; a signal's
// exception raised meanwhile comes first.
template <typename Work>
auto on_handle(Work&& work) -> decltype(work()) {
    auto result = in_library(std::forward<Work>(work));
    raise_pending();
    return result;
}

struct Board;
// Does not own the board. enter sets it once start-up has completed; close clears it, also when
// the destructor is what calls close.
Board* g_open_board = nullptr;  // the toolkit's files are one set per process

struct Board {
    std::string system_dir, node_dir;
    bool read_only;
    bool create;
    unsigned busy_timeout_ms;
    bool open = false;
    std::optional<kxboard::Board> handle;

    Board(const py::handle& system, bool read_only_, bool create_, const py::handle& timeout,
          const py::handle& node_path)
        : system_dir(dos_path(system)), node_dir(node_path.is_none() ? "" : dos_path(node_path)),
          read_only(read_only_), create(create_), busy_timeout_ms(timeout_ms(timeout)) {}
    ~Board() {
        if (open) {
            // Dropped while open: the files are closed all the same.
            try {
                close();
            } catch (...) {
            }
        }
    }

    // None: the retry policy's own bound; else seconds, 0 or more.
    static unsigned timeout_ms(const py::handle& timeout) {
        if (timeout.is_none()) return kRetryPolicy.total_ms;
        const double seconds = timeout.cast<double>();
        if (!(seconds >= 0) || seconds > 86400) throw py::value_error("timeout must be None or 0 to 86400 seconds");
        return static_cast<unsigned>(seconds * 1000 + 0.5);
    }

    void check_open() const {
        if (!open) throw py::value_error("the board is not open: use it in a with block");
    }

    kxboard::Board& board() {
        check_open();
        return *handle;
    }

    void enter() {
        if (open) throw py::value_error("the board is open already");
        if (g_open_board)
            raise_board_error("A board is open already in this process: " + g_open_board->system_dir,
                              g_open_board->system_dir);
        if (system_dir.size() + 1 > kMaxPath) raise_board_error("Path too long: " + system_dir, system_dir);
        if (node_dir.size() > kMaxPath) raise_board_error("Path too long: " + node_dir, node_dir);
        handle.emplace(open_board());
        open = true;
        g_open_board = this;
    }

    // The board handle on system_dir under this board's options.
    kxboard::Board open_board() {
        board_options options;
        options.read_only = read_only;
        options.create_missing = create;
        options.busy_timeout_ms = busy_timeout_ms;
        options.on_busy = check_signals_while_busy;
        options.node_dir = node_dir.empty() ? nullptr : node_dir.c_str();
        return value_of(on_handle([&] { return kxboard::Board::open(system_dir.c_str(), options); }));
    }

    void close() {
        if (!open) return;
        open = false;
        if (g_open_board == this) g_open_board = nullptr;
        in_library([this] {
            handle.reset();
            return true;
        });
    }
};

using BoardRef = std::shared_ptr<Board>;
using PyBoard = Board;  // by a name of its own where kxboard::Board is in sight too

// ---------------------------------------------------------------- users
inline constexpr std::int32_t kBlock = 64;  // records a block read of the user base takes

struct Users {
    BoardRef board;
};

// kxboard.User: a user's fields copied out of its record, read by Python
// straight from the object (number, level and counter as member slots);
// the name is kept as the record's bytes up to its NUL and decoded when
// asked for. Its own type, not a bound class, so that iterating a large
// user base costs an allocation a user and nothing more.
struct UserObject {
    PyObject_VAR_HEAD         // ob_size: the name's length
    PyObject* weak_references;
    std::int32_t number;
    std::int32_t counter;
    std::int16_t level;
    std::uint8_t flags[10];
    char name[1];             // ob_size bytes, no NUL
};

PyTypeObject* g_user_type = nullptr;  // kept for the life of the process

UserObject* as_user(PyObject* object) { return reinterpret_cast<UserObject*>(object); }

bool is_user(const py::handle& object) { return PyObject_TypeCheck(object.ptr(), g_user_type) != 0; }

// User `number` from its record: a new reference, or nullptr with
// MemoryError set.
PyObject* new_user(std::int32_t number, const USERSDATA& record) {
    const std::size_t length = strnlen(record.user_name, sizeof record.user_name);
    UserObject* user = PyObject_NewVar(UserObject, g_user_type, static_cast<Py_ssize_t>(length));
    if (!user) return nullptr;
    user->weak_references = nullptr;
    user->number = number;
    user->counter = record.user_counter.get();
    user->level = record.security_level.get();
    std::memcpy(user->flags, record.flags, sizeof user->flags);
    std::memcpy(user->name, record.user_name, length);
    return reinterpret_cast<PyObject*>(user);
}

py::object user_of(std::int32_t number, const USERSDATA& record) {
    PyObject* user = new_user(number, record);
    if (!user) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(user);
}

bool same_user(const UserObject& a, const UserObject& b) {
    return a.number == b.number && Py_SIZE(&a) == Py_SIZE(&b) &&
           std::memcmp(a.name, b.name, static_cast<std::size_t>(Py_SIZE(&a))) == 0 && a.level == b.level &&
           a.counter == b.counter && std::memcmp(a.flags, b.flags, sizeof a.flags) == 0;
}

PyObject* user_name(PyObject* self, void*) {
    return cp437_str(as_user(self)->name, static_cast<std::size_t>(Py_SIZE(self)));
}

PyObject* user_flags(PyObject* self, void*) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(as_user(self)->flags), sizeof as_user(self)->flags);
}

PyObject* user_repr(PyObject* self) {
    PyObject* name = user_name(self, nullptr);
    if (!name) return nullptr;
    PyObject* text = PyUnicode_FromFormat("User(number=%d, name=%R, level=%d)", static_cast<int>(as_user(self)->number),
                                          name, static_cast<int>(as_user(self)->level));
    Py_DECREF(name);
    return text;
}

// == and != between users; any other comparison is not theirs.
PyObject* user_compare(PyObject* a, PyObject* b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is_user(a) || !is_user(b)) Py_RETURN_NOTIMPLEMENTED;
    return PyBool_FromLong(same_user(*as_user(a), *as_user(b)) == (op == Py_EQ));
}

void user_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (as_user(self)->weak_references) PyObject_ClearWeakRefs(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef g_user_members[] = {
    {"number", T_INT, offsetof(UserObject, number), READONLY,
     "The user number: the record number in USERS.DAT, from 1."},
    {"level", T_SHORT, offsetof(UserObject, level), READONLY, "The security level."},
    {"counter", T_INT, offsetof(UserObject, counter), READONLY, "The user's message counter (user_counter)."},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(UserObject, weak_references), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef g_user_getset[] = {
    {"name", user_name, nullptr, "The user's name (str, through code page 437).", nullptr},
    {"flags", user_flags, nullptr, "The record's 10 flag bytes; bit k is bit k % 8 of byte k // 8.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Runs the body of a slot function, turning what it throws into the
// Python exception pybind11 would raise for it; nullptr then.
template <typename Body>
PyObject* raising(Body&& body) noexcept {
    try {
        return body();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// Users from `next` to `last` (inclusive) by step 1 or -1, read in blocks.
struct UsersIterator {
    BoardRef board;
    std::int32_t next = 1, last = 0, step = 1;
    std::vector<USERSDATA> block;
    std::int32_t block_first = 0, block_size = 0;
};

std::int32_t user_count(Board& board) {
    kxboard::Board& handle = board.board();
    return value_of(on_handle([&] { return handle.user_count(); }));
}

// The next user's record, its number in `number`; nullptr past the last.
const USERSDATA* next_record(UsersIterator& it, std::int32_t& number) {
    kxboard::Board& handle = it.board->board();
    if (it.step > 0 ? it.next > it.last : it.next < it.last) return nullptr;
    if (it.next < it.block_first || it.next >= it.block_first + it.block_size) {
        const std::int32_t first = it.step > 0 ? it.next : std::max(it.last, it.next - kBlock + 1);
        const std::int32_t size = it.step > 0 ? std::min(kBlock, it.last - it.next + 1) : it.next - first + 1;
        it.block.resize(static_cast<std::size_t>(size));
        const std::int32_t read = value_of(on_handle([&] { return handle.read_users(first, size, it.block.data()); }));
        if (read < size) {  // the user base grew shorter meanwhile
            if (it.step > 0) it.last = first + read - 1;
            else if (it.next > first + read - 1) return nullptr;
        }
        it.block_first = first;
        it.block_size = read;
        if (it.step > 0 ? it.next > it.last : false) return nullptr;
    }
    number = it.next;
    it.next += it.step;
    return &it.block[static_cast<std::size_t>(number - it.block_first)];
}

UsersIterator users_from(const BoardRef& board, std::int32_t first, std::int32_t last, std::int32_t step) {
    UsersIterator it;
    it.board = board;
    it.next = first;
    it.last = last;
    it.step = step;
    return it;
}

// kxboard.UsersIterator: the iteration above as a Python iterator.
struct UsersIteratorObject {
    PyObject_HEAD
    UsersIterator it;
};

PyTypeObject* g_users_iterator_type = nullptr;

PyObject* users_next(PyObject* self) {
    return raising([self]() -> PyObject* {
        std::int32_t number = 0;
        const USERSDATA* record = next_record(reinterpret_cast<UsersIteratorObject*>(self)->it, number);
        return record ? new_user(number, *record) : nullptr;  // nullptr, nothing set: the end
    });
}

void users_iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<UsersIteratorObject*>(self)->it.~UsersIterator();
    type->tp_free(self);
    Py_DECREF(type);
}

py::object users_iterator(const BoardRef& board, std::int32_t first, std::int32_t last, std::int32_t step) {
    UsersIterator it = users_from(board, first, last, step);
    it.block.reserve(kBlock);
    PyObject* self = g_users_iterator_type->tp_alloc(g_users_iterator_type, 0);
    if (!self) throw py::error_already_set();
    new (&reinterpret_cast<UsersIteratorObject*>(self)->it) UsersIterator(std::move(it));
    return py::reinterpret_steal<py::object>(self);
}

// The two types, made ready and added to the module.
void add_user_types(py::module_& m) {
    PyType_Slot user_slots[] = {
        {Py_tp_doc, const_cast<char*>("One user of the user base, as read from USERS.DAT.")},
        {Py_tp_dealloc, reinterpret_cast<void*>(user_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(user_repr)},
        {Py_tp_richcompare, reinterpret_cast<void*>(user_compare)},
        {Py_tp_members, g_user_members},
        {Py_tp_getset, g_user_getset},
        {0, nullptr},
    };
    PyType_Spec user_spec = {"kxboard.User", static_cast<int>(offsetof(UserObject, name)), 1,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, user_slots};
    PyType_Slot iterator_slots[] = {
        {Py_tp_doc, const_cast<char*>("Iterates the users in record order (or its reverse), in block reads.")},
        {Py_tp_dealloc, reinterpret_cast<void*>(users_iterator_dealloc)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(users_next)},
        {0, nullptr},
    };
    PyType_Spec iterator_spec = {"kxboard.UsersIterator", static_cast<int>(sizeof(UsersIteratorObject)), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, iterator_slots};
    PyObject* user_type = PyType_FromSpec(&user_spec);
    if (!user_type) throw py::error_already_set();
    PyObject* iterator_type = PyType_FromSpec(&iterator_spec);
    if (!iterator_type) throw py::error_already_set();
    g_user_type = reinterpret_cast<PyTypeObject*>(user_type);
    g_users_iterator_type = reinterpret_cast<PyTypeObject*>(iterator_type);
    m.attr("User") = py::handle(user_type);
    m.attr("UsersIterator") = py::handle(iterator_type);
}

py::object user_at(Board& board, long long n) {
    kxboard::Board& handle = board.board();
    if (n < 0) n += user_count(board) + 1;  // -1: the last user
    if (n < 1 || n > 0x7FFFFFFF) throw py::index_error("user numbers count from 1");
    const auto number = static_cast<std::int32_t>(n);
    Result<USERSDATA> found = on_handle([&] { return handle.user(number); });
    if (found.status() == status::not_found) throw py::index_error("no user " + std::to_string(n));
    return user_of(number, value_of(std::move(found)));
}

// users[a:b:c]: the users whose numbers range(len + 1)[a:b:c] holds, 0
// left out, in that order; each block of the user base read once.
py::list users_in(const BoardRef& board, const py::slice& slice) {
    const std::int32_t count = user_count(*board);
    py::ssize_t start = 0, stop = 0, step = 0, length = 0;
    if (!slice.compute(static_cast<py::ssize_t>(count) + 1, &start, &stop, &step, &length)) throw py::error_already_set();
    std::vector<std::int32_t> numbers;
    for (py::ssize_t i = 0, n = start; i < length; ++i, n += step)
        if (n >= 1) numbers.push_back(static_cast<std::int32_t>(n));
    py::list out;
    if (numbers.empty()) return out;
    const auto [low, high] = std::minmax_element(numbers.begin(), numbers.end());
    UsersIterator it = users_from(board, *low, *high, 1);
    std::vector<py::object> read;
    std::int32_t number = 0;
    while (const USERSDATA* record = next_record(it, number)) read.push_back(user_of(number, *record));
    for (const std::int32_t n : numbers)
        if (static_cast<std::size_t>(n - *low) < read.size()) out.append(read[static_cast<std::size_t>(n - *low)]);
    return out;
}

bool users_hold(Board& board, const py::handle& item) {
    if (!is_user(item)) return false;
    const UserObject& user = *as_user(item.ptr());
    if (user.number < 1 || user.number > user_count(board)) return false;
    const py::object now = user_at(board, user.number);
    return same_user(*as_user(now.ptr()), user);
}

py::object find_user(Board& board, const py::handle& name) {
    kxboard::Board& handle = board.board();
    const std::string text = board_text(name, "a name");
    Result<std::int32_t> number = on_handle([&] { return handle.find_user(text.c_str()); });
    if (number.status() == status::not_found) return py::none();
    const std::int32_t n = value_of(std::move(number));
    Result<USERSDATA> record = on_handle([&] { return handle.user(n); });
    if (record.status() == status::not_found) return py::none();  // an entry beyond the user base
    return user_of(n, value_of(std::move(record)));
}

// A name for an index entry: 1 to 60 characters through code page 437.
std::string index_name_of(const py::handle& name, const char* what) {
    std::string text = board_text(name, what);
    if (text.empty() || text.size() > kMaxIndexName)
        throw py::value_error(std::string(what) + " must be 1 to " + std::to_string(kMaxIndexName) + " characters");
    return text;
}

name_index index_of(bool alias) { return alias ? name_index::aliases : name_index::names; }

// The index's own refusals as Python's: KeyError for a name it does not
// hold, ValueError for a name it holds for another user; any other
// failure as BoardError.
template <typename T>
T index_result(Result<T> result, const py::handle& name) {
    if (result.status() == status::not_found && result.os_errno() == 0)
        throw py::key_error(py::str(name).cast<std::string>());
    if (result.status() == status::permission && result.os_errno() == EEXIST) throw py::value_error(result.message());
    return value_of(std::move(result));
}

bool index_add(Board& board, const py::handle& name, long long n, bool alias) {
    kxboard::Board& handle = board.board();
    const std::string text = index_name_of(name, "a name");
    if (n < 1) throw py::index_error("user numbers count from 1");
    if (n > 0xFFFF) throw py::value_error("a name index holds user numbers 1 to 65535");
    const auto number = static_cast<std::int32_t>(n);
    Result<update_outcome> added = on_handle([&] { return handle.index_add(text.c_str(), number, index_of(alias)); });
    if (added.status() == status::not_found && added.os_errno() == 0) throw py::index_error("no user " + std::to_string(n));
    return index_result(std::move(added), name) == update_outcome::written;
}

std::int32_t index_rename(Board& board, const py::handle& old_name, const py::handle& new_name, bool alias) {
    kxboard::Board& handle = board.board();
    const std::string old_text = board_text(old_name, "a name");
    const std::string new_text = index_name_of(new_name, "a new name");
    return index_result(
        on_handle([&] { return handle.index_rename(old_text.c_str(), new_text.c_str(), index_of(alias)); }), old_name);
}

std::int32_t index_remove(Board& board, const py::handle& name, bool alias) {
    kxboard::Board& handle = board.board();
    const std::string text = board_text(name, "a name");
    return index_result(on_handle([&] { return handle.index_remove(text.c_str(), index_of(alias)); }), name);
}

// The level the user had, or None when `when` (called with the user as
// read under the record's lock) declined the change.
py::object set_level(Board& board, long long n, long long level, const py::handle& when) {
    kxboard::Board& handle = board.board();
    const std::int16_t new_level = to_int16(level, "a level");
    if (n < 1 || n > 0x7FFFFFFF) throw py::index_error("user numbers count from 1");
    if (!when.is_none() && !PyCallable_Check(when.ptr())) throw py::type_error("when must be callable or None");
    const auto number = static_cast<std::int32_t>(n);
    std::int16_t before = 0;
    bool declined = false;
    Result<update_outcome> done = on_handle([&] {
        return handle.update_user(number, [&](USERSDATA& user) {
            before = user.security_level;
            if (!when.is_none()) {
                // Judged as the record is under the lock; an exception
                // from `when` writes nothing and is raised afterwards.
                py::gil_scoped_acquire with_gil;
                try {
                    declined = !py::reinterpret_borrow<py::object>(when)(user_of(number, user)).cast<bool>();
                } catch (py::error_already_set& error) {
                    error.restore();
                    if (g_pending.type == nullptr) PyErr_Fetch(&g_pending.type, &g_pending.value, &g_pending.traceback);
                    else PyErr_Clear();
                    declined = true;
                } catch (py::cast_error&) {
                    declined = true;
                }
                if (declined) return false;
            }
            user.security_level = new_level;
            return true;
        });
    });
    if (done.status() == status::not_found) throw py::index_error("no user " + std::to_string(n));
    value_of(std::move(done));
    if (declined) return py::none();
    return py::int_(before);
}

// ---------------------------------------------------------------- changes
// kxboard.UserRecord: a copy of one user's record for an edit to change;
// what the edit leaves in it is what the engine writes (after the write
// preparation every user record gets).
struct UserRecord {
    std::int32_t number = 0;
    USERSDATA record;
};

// The exception a callable raised inside a library call, kept to be raised
// once the call has returned (the first one; later ones are dropped).
void keep_raised(py::error_already_set& error) {
    error.restore();
    if (g_pending.type == nullptr) PyErr_Fetch(&g_pending.type, &g_pending.value, &g_pending.traceback);
    else PyErr_Clear();
}

// Whether an edit's answer lets its change stand: None (no answer) or a
// true value.
bool goes_ahead(const py::object& answer) { return answer.is_none() || PyObject_IsTrue(answer.ptr()) == 1; }

// Calls edit(UserRecord) on a copy of user `number`: true, the copy in
// user, when it went through, was not declined and changed a byte. A
// failure of edit is kept (keep_raised) and is no change.
bool edited(const py::handle& edit, std::int32_t number, USERSDATA& user) {
    py::object copy = py::cast(UserRecord{number, user});
    const py::object answer = py::reinterpret_borrow<py::object>(edit)(copy);
    if (!goes_ahead(answer)) return false;
    const USERSDATA& changed = copy.cast<UserRecord&>().record;
    if (std::memcmp(&changed, &user, sizeof user) == 0) return false;
    user = changed;
    return true;
}

// A Python change as the engine's rule: where(User) judges the record as
// it is (every user when where is None), and edit(UserRecord) changes a
// copy; a record is taken when where holds and the edit changes it. Both
// are asked again under the record's lock, so they must give the same
// answer for the same bytes. Once either raises, no record more is taken
// and the exception is raised when the run has ended.
class python_rule final : public change_rule {
public:
    python_rule(py::handle where, py::handle edit, std::string description)
        : where_(where), edit_(edit), description_(std::move(description)) {}
    bool selects(const USERSDATA&) const override { return false; }
    void edit(USERSDATA&) const override {}
    bool selects_at(std::int32_t n, const USERSDATA& user) const override {
        USERSDATA copy = user;
        return judged(n, copy);
    }
    void edit_at(std::int32_t n, USERSDATA& user) const override {
        USERSDATA copy = user;
        if (judged(n, copy)) user = copy;
    }
    std::string description() const override { return description_; }
    bool failed() const { return failed_; }

private:
    bool judged(std::int32_t n, USERSDATA& user) const {
        py::gil_scoped_acquire with_gil;
        if (failed_) return false;
        try {
            if (!where_.is_none() &&
                PyObject_IsTrue(py::reinterpret_borrow<py::object>(where_)(user_of(n, user)).ptr()) != 1) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            return edited(edit_, n, user);
        } catch (py::error_already_set& error) {
            keep_raised(error);
        } catch (py::cast_error&) {
            PyErr_SetString(PyExc_TypeError, "edit must leave a UserRecord");
            py::error_already_set error;
            keep_raised(error);
        }
        failed_ = true;
        return false;
    }

    py::handle where_, edit_;
    std::string description_;
    mutable bool failed_ = false;
};

// A change's stops: once where or edit has raised, or a signal's handler
// (Ctrl-C's KeyboardInterrupt) has, the run ends between two records; the
// exception is raised when the call returns.
class python_stops final : public change_hooks {
public:
    explicit python_stops(const python_rule* rule) : rule_(rule) {}
    int stop_signal() override {
        if (stopped_ != 0) return stopped_;
        if (rule_ != nullptr && rule_->failed()) return stopped_ = SIGINT;
        py::gil_scoped_acquire with_gil;
        if (PyErr_CheckSignals() == 0) return 0;
        if (g_pending.type == nullptr) PyErr_Fetch(&g_pending.type, &g_pending.value, &g_pending.traceback);
        else PyErr_Clear();
        return stopped_ = SIGINT;
    }

private:
    const python_rule* rule_;
    int stopped_ = 0;
};

// The records a dry change lists, kept until the call has returned.
class kept_listing final : public change_listing {
public:
    struct row {
        std::int32_t number;
        USERSDATA before, after;
    };
    void listed(std::int32_t n, const USERSDATA& before, const USERSDATA& after) override {
        rows.push_back({n, before, after});
    }
    std::vector<row> rows;
};

// kxboard.ChangeResult: what a change or an undo did (or, dry, would do).
struct ChangeResult {
    std::int32_t count = 0, visited = 0, changed = 0, left_alone = 0;
    std::string message;
    py::list changes;  // dry change: (number, before, after) of each record
};

ChangeResult change_result_of(const change_result& done) {
    ChangeResult out;
    out.count = done.count;
    out.visited = done.visited;
    out.changed = done.changed;
    out.left_alone = done.left_alone;
    out.message = done.message;
    return out;
}

// A callable's name for the run line: its __qualname__, else its type's.
std::string callable_name(const py::handle& callable) {
    if (callable.is_none()) return "every user";
    for (const char* attribute : {"__qualname__", "__name__"})
        if (py::hasattr(callable, attribute)) return py::str(callable.attr(attribute)).cast<std::string>();
    return py::str(py::type::handle_of(callable).attr("__qualname__")).cast<std::string>();
}

ChangeResult change_users(Board& board, const py::handle& where, const py::handle& edit, bool dry) {
    kxboard::Board& handle = board.board();
    if (!where.is_none() && !PyCallable_Check(where.ptr())) throw py::type_error("where must be callable or None");
    if (!PyCallable_Check(edit.ptr())) throw py::type_error("edit must be callable");
    const python_rule rule(where, edit, "python where " + callable_name(where) + " edit " + callable_name(edit));
    kept_listing listing;
    python_stops stops(&rule);
    Result<change_result> done = on_handle([&] { return handle.change(rule, dry, &listing, &stops); });
    ChangeResult out = change_result_of(value_of(std::move(done)));
    for (const kept_listing::row& r : listing.rows)
        out.changes.append(py::make_tuple(r.number, user_of(r.number, r.before), user_of(r.number, r.after)));
    return out;
}

ChangeResult undo_board_run(Board& board, const py::handle& run, bool dry) {
    kxboard::Board& handle = board.board();
    long number = 0;
    if (!run.is_none()) {
        const long long given = run.cast<long long>();
        if (given < 1 || given > 0x7FFFFFFF) throw py::value_error("run numbers count from 1");
        number = static_cast<long>(given);
    }
    python_stops stops(nullptr);
    return change_result_of(value_of(on_handle([&] { return handle.undo(number, dry, &stops); })));
}

// users.update(n, fn): the User as written, or None when fn declined or
// changed nothing.
py::object update_one_user(Board& board, long long n, const py::handle& fn) {
    kxboard::Board& handle = board.board();
    if (n < 1 || n > 0x7FFFFFFF) throw py::index_error("user numbers count from 1");
    if (!PyCallable_Check(fn.ptr())) throw py::type_error("fn must be callable");
    const auto number = static_cast<std::int32_t>(n);
    USERSDATA written;
    bool failed = false;
    Result<update_outcome> done = on_handle([&] {
        return handle.change_user(number, [&](USERSDATA& record) {
            py::gil_scoped_acquire with_gil;
            if (failed) return false;
            try {
                if (!edited(fn, number, record)) return false;
                written = record;
                return true;
            } catch (py::error_already_set& error) {
                keep_raised(error);
            } catch (py::cast_error&) {
                PyErr_SetString(PyExc_TypeError, "fn must leave a UserRecord");
                py::error_already_set error;
                keep_raised(error);
            }
            failed = true;
            return false;
        });
    });
    if (done.status() == status::not_found && done.os_errno() == 0) throw py::index_error("no user " + std::to_string(n));
    if (value_of(std::move(done)) != update_outcome::written) return py::none();
    prepare_user_record(written);
    return user_of(number, written);
}

// ---------------------------------------------------------------- who's on
struct WhosOn {
    BoardRef board;
    std::int16_t node;
};

WhosOn whoson_of(const BoardRef& board, long long node) {
    board->check_open();
    // Only the range of the 16-bit node number is checked here. WHOSON.DAT is not touched until
    // the first put, take or has_data.
    if (node < 1 || node > 32767) throw py::value_error("node numbers run from 1 to 32767");
    return {board, static_cast<std::int16_t>(node)};
}

int put_text(WhosOn& queue, const py::handle& text) {
    kxboard::Board& handle = queue.board->board();
    const std::string bytes = board_text(text, "the text");
    return value_of(on_handle([&] { return handle.page(queue.node, bytes.c_str()); })).stored;
}

py::bytes take_text(WhosOn& queue) {
    kxboard::Board& handle = queue.board->board();
    std::string partial;
    Result<std::string> taken = on_handle([&] { return handle.take(queue.node, &partial); });
    if (!taken) raise_failure(taken.failure(), &partial);
    return py::bytes(std::move(taken).value());
}

bool has_data(WhosOn& queue) {
    kxboard::Board& handle = queue.board->board();
    return value_of(on_handle([&] { return handle.has_data(queue.node); }));
}

// ---------------------------------------------------------------- counters
std::int16_t conference_of(Board& board, long long conference) {
    const int count = board.board().conferences();
    if (conference < 1 || conference > count)
        throw py::value_error("conference " + std::to_string(conference) + " is not one of 1 to " +
                              std::to_string(count));
    return static_cast<std::int16_t>(conference);
}

// KeyError for a name neither index holds.
void known_name(kxboard::Board& handle, const std::string& text, const py::handle& name) {
    Result<std::int32_t> number = on_handle([&] { return handle.find_user(text.c_str()); });
    if (number.status() == status::not_found) throw py::key_error(py::str(name).cast<std::string>());
    value_of(std::move(number));
}

void count_one(Board& board, const py::handle& name, long long conference, const py::handle& sender) {
    kxboard::Board& handle = board.board();
    const std::int16_t c = conference_of(board, conference);
    const std::string to = board_text(name, "a name");
    const std::string from = sender.is_none() ? std::string() : board_text(sender, "a sender's name");
    known_name(handle, to, name);
    if (!from.empty()) known_name(handle, from, sender);
    Result<void> counted = on_handle([&] { return handle.count_message(from.c_str(), to.c_str(), c); });
    if (!counted) raise_failure(counted.failure());
}

int count_of(Board& board, const py::handle& name, long long conference) {
    kxboard::Board& handle = board.board();
    const std::int16_t c = conference_of(board, conference);
    const std::string text = board_text(name, "a name");
    Result<std::int32_t> count = on_handle([&] { return handle.message_count(text.c_str(), c); });
    if (count.status() == status::not_found) throw py::key_error(py::str(name).cast<std::string>());
    return value_of(std::move(count));
}

// ---------------------------------------------------------------- BoardError
const char* const kBoardErrorSource = R"PY(
import errno as _errno
import os as _os

# DOS errors as the system's errno, as Python maps a Windows error.
_ERRNO_OF_DOS = {1: _errno.EINVAL, 2: _errno.ENOENT, 4: _errno.EMFILE, 5: _errno.EACCES, 6: _errno.EBADF,
                 31: _errno.EIO, 32: _errno.EACCES, 33: _errno.EACCES, 80: _errno.EEXIST}
# The DOS error a status stands for, where the host's errno is all a failure brought.
_DOS_OF_STATUS = {"not_found": 2, "permission": 5, "busy": 33}

class BoardError(OSError):
    """A failure the toolkit reported.

    message   -- the toolkit's message, e.g. 'Unable to open: /srv/bbs/MWORK/USERS.DAT (No such file or directory)'
    path      -- the host path of the file concerned ('' when none)
    dos_error -- the DOS error number (2 file not found, 5 access denied,
                 33 lock violation, ...); 0 when none is known
    reason    -- the system's own reason ('Permission denied'); '' when it gave none
    status    -- what became of the call: 'not_found', 'busy', 'no_space',
                 'permission', 'not_open', 'corrupt', 'io' or 'cancelled'

    As an OSError, errno is the host's errno (ENOSPC for a full disk; None
    when there is none), strerror the reason (or the message) and filename
    the path. The subclasses are also the standard ones: BoardNotFoundError
    is a FileNotFoundError, BoardPermissionError a PermissionError and
    BoardBusyError (a lock not had within the board's timeout) a TimeoutError.
    """

    def __init__(self, message, path="", dos_error=0, reason="", status="io", errno=None):
        if errno is None:
            errno = _ERRNO_OF_DOS.get(dos_error)
        super().__init__(errno, reason or message, path or None)
        self.message = message
        self.path = path
        self.dos_error = dos_error
        self.reason = reason
        self.status = status

    def __reduce__(self):
        return (type(self), (self.message, self.path, self.dos_error, self.reason, self.status, self.errno))

    def __str__(self):
        text = self.message
        if self.reason and self.reason not in text:
            text += " (%s)" % self.reason
        return text

class BoardNotFoundError(BoardError, FileNotFoundError):
    """No such board, file, user record or node (status 'not_found')."""

class BoardPermissionError(BoardError, PermissionError):
    """The host refused access, or the board is open for reading only (status 'permission')."""

class BoardBusyError(BoardError, TimeoutError):
    """Another process kept a lock or an open from us past the board's timeout (status 'busy')."""

_CLASS_OF_STATUS = {"not_found": BoardNotFoundError, "permission": BoardPermissionError, "busy": BoardBusyError}

def _board_error(status, message, path, errno):
    reason = _os.strerror(errno) if errno else ""
    return _CLASS_OF_STATUS.get(status, BoardError)(message, path, _DOS_OF_STATUS.get(status, 31 if errno else 0),
                                                    reason, status, errno or None)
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
    for (const char* name : {"BoardNotFoundError", "BoardPermissionError", "BoardBusyError"}) m.attr(name) = scope[name];
    g_board_error_of = py::object(scope["_board_error"]).inc_ref().ptr();

    set_error_handler(keep_failure);

    add_user_types(m);

    py::class_<Users>(m, "Users", R"(The user base of an open board, USERS.DAT: a Sequence of User.

Indexed by user number: users[n] is user n, from 1 to len(users), and
users[-1] the last; users[0] is an IndexError. A slice takes the users
whose numbers a list [None, user 1, ..., user n] would give, without the
None: users[1:3] is users 1 and 2, users[::-1] every user from the last.
reversed(users), `user in users`, index() and count() agree with that.
Each record is read under the toolkit's locks: iteration reads blocks of
records, each under a shared lock on exactly its bytes, and falls back to
record-by-record reads, each waiting for its lock, where a node holds part
of a block. No lock is held between two items.)")
        .def("__len__", [](Users& u) { return user_count(*u.board); }, "The number of user records.")
        .def("__getitem__", [](Users& u, long long n) { return user_at(*u.board, n); },
             "User n, counted from 1 (-1: the last); IndexError when there is none.")
        .def("__getitem__", [](Users& u, const py::slice& slice) { return users_in(u.board, slice); },
             "The users of a slice of the user numbers, as a list.")
        .def("__iter__", [](Users& u) { return users_iterator(u.board, 1, user_count(*u.board), 1); },
             "The users in record order.")
        .def("__reversed__", [](Users& u) { return users_iterator(u.board, user_count(*u.board), 1, -1); },
             "The users from the last to the first.")
        .def("__contains__", [](Users& u, py::handle item) { return users_hold(*u.board, item); },
             "True for a User that is the user base's record of its number, as it is now.")
        .def("index", [](Users& u, py::handle item, long long start, long long stop) {
            if (!users_hold(*u.board, item)) throw py::value_error("the user is not in the user base as given");
            const std::int32_t number = as_user(item.ptr())->number;
            if (number < start || number >= stop) throw py::value_error("the user's number is outside start to stop");
            return number;
        }, py::arg("value"), py::arg("start") = 0, py::arg("stop") = 0x7FFFFFFFFFFFFFFFLL,
             "The user's number, as users[number] gives it; ValueError when it is not in the user base (or not from start to before stop).")
        .def("count", [](Users& u, py::handle item) { return users_hold(*u.board, item) ? 1 : 0; },
             py::arg("value"), "1 when the user is in the user base as given, else 0.")
        .def("find", [](Users& u, py::handle name) { return find_user(*u.board, name); }, py::arg("name"),
             "The User whose name or alias the name index holds (letter case of a to z ignored), or None.")
        .def("index_add", [](Users& u, py::handle name, long long number, bool alias) {
            return index_add(*u.board, name, number, alias);
        }, py::arg("name"), py::arg("number"), py::kw_only(), py::arg("alias") = false,
             R"(Adds `name` for user `number` to the name index (MWORK\USERS.IDX; ALIAS.IDX with alias=True).

True when the entry was written, False when the index holds the name for
that user already (letter case of a to z ignored). The slots are read and
written under their locks, one at a time, as the nodes do. ValueError for a
name of more than 60 characters (or none), one the index holds for another
user, or a number past 65535; IndexError when there is no such user.)")
        .def("index_rename", [](Users& u, py::handle old_name, py::handle new_name, bool alias) {
            return index_rename(*u.board, old_name, new_name, alias);
        }, py::arg("old_name"), py::arg("new_name"), py::kw_only(), py::arg("alias") = false,
             R"(Gives the name index's entry for `old_name` the name `new_name`; the user number it holds.

The new entry is written before the old one goes, so that a failure between
them loses neither. KeyError when the index does not hold old_name;
ValueError when it holds new_name for another user.)")
        .def("index_remove", [](Users& u, py::handle name, bool alias) {
            return index_remove(*u.board, name, alias);
        }, py::arg("name"), py::kw_only(), py::arg("alias") = false,
             R"(Removes `name` from the name index; the user number its entry held.

The entries behind it in its run move back, so that every other name is
found as before. KeyError when the index does not hold the name.)")
        .def("set_level", [](Users& u, long long n, long long level, py::handle when) {
            return set_level(*u.board, n, level, when);
        }, py::arg("number"), py::arg("level"), py::arg("when") = py::none(),
             R"(Gives user `number` the security level `level`.

The record is read, changed and written back under one lock on it, with the
write preparation every user record gets (flag bits 10 to 79 and the
reserved tail cleared), as the level changer does. With `when`, a callable,
the change is made only when when(user) is true for the User as read under
that lock: a record a node changed since the caller last read it is judged
as it is now. Returns the level the user had, or None when `when` declined
(nothing was written). IndexError when there is no such user;
BoardPermissionError on a board opened with read_only=True.)")
        .def("update", [](Users& u, long long n, py::handle fn) { return update_one_user(*u.board, n, fn); },
             py::arg("number"), py::arg("fn"),
             R"(Changes user `number` through the change engine: journalled in KX_BOARD.UND
and reported in KX_BOARD.LOG in the system directory, so that
board.undo() reverts it, as kx_board undo does.

fn(record) gets a UserRecord, a copy of the record as read under its lock,
and edits it; returning False declines. fn is called again on the record
under its lock, so it must give the same answer for the same bytes: a
node's change made since the caller last read the user is judged, never
written over. Returns the User as written, or None when fn declined or
changed nothing (nothing was written). An exception from fn writes nothing
and is raised. IndexError when there is no such user.)");

    const auto flag_index = [](long long k) {
        if (k < 0 || k > 9) throw py::value_error("the board keeps flags 0 to 9");
        return static_cast<int>(k);
    };
    py::class_<UserRecord>(m, "UserRecord", R"(A copy of one user's record, for an edit to change.

change() and users.update() hand one to the edit: what the edit leaves in
it is written back, under the record's lock, with the write preparation
every user record gets (flag bits 10 to 79 and the reserved tail cleared).
name, level, counter and flags are the record's fields; record is all its
1024 bytes. Flag k (0 to 9) is bit k % 8 of flags[k // 8].)")
        .def_property_readonly("number", [](const UserRecord& u) { return u.number; },
                               "The user number: the record number in USERS.DAT, from 1.")
        .def_property("name", [](const UserRecord& u) { return from_board(u.record.user_name, sizeof u.record.user_name); },
                      [](UserRecord& u, py::handle name) {
                          const std::string bytes = board_text(name, "a name");
                          if (bytes.size() >= sizeof u.record.user_name)
                              throw py::value_error("a name holds at most 407 characters");
                          std::memcpy(u.record.user_name, bytes.data(), bytes.size());
                          u.record.user_name[bytes.size()] = '\0';
                      },
                      "The user's name (str through code page 437, or bytes); the bytes after its NUL stay.")
        .def_property("level", [](const UserRecord& u) { return u.record.security_level.get(); },
                      [](UserRecord& u, long long level) { u.record.security_level.set(to_int16(level, "a level")); },
                      "The security level, -32768 to 32767.")
        .def_property("counter", [](const UserRecord& u) { return u.record.user_counter.get(); },
                      [](UserRecord& u, long long counter) {
                          if (counter < INT32_MIN || counter > INT32_MAX)
                              throw py::value_error("a counter must lie in -2147483648 to 2147483647");
                          u.record.user_counter.set(static_cast<std::int32_t>(counter));
                      },
                      "The user's message counter (user_counter), a signed 32-bit number.")
        .def_property("flags", [](const UserRecord& u) {
                          return py::bytes(reinterpret_cast<const char*>(u.record.flags), sizeof u.record.flags);
                      },
                      [](UserRecord& u, const py::bytes& flags) {
                          const std::string bytes = flags;
                          if (bytes.size() != sizeof u.record.flags) throw py::value_error("flags are 10 bytes");
                          std::memcpy(u.record.flags, bytes.data(), bytes.size());
                      },
                      "The record's 10 flag bytes.")
        .def_property("record", [](const UserRecord& u) {
                          return py::bytes(reinterpret_cast<const char*>(&u.record), sizeof u.record);
                      },
                      [](UserRecord& u, const py::bytes& record) {
                          const std::string bytes = record;
                          if (bytes.size() != sizeof u.record) throw py::value_error("a user record is 1024 bytes");
                          std::memcpy(&u.record, bytes.data(), bytes.size());
                      },
                      "All 1024 bytes of the record.")
        .def("has_flag", [flag_index](const UserRecord& u, long long k) {
                 const int bit = flag_index(k);
                 return (u.record.flags[bit / 8] >> (bit % 8) & 1) != 0;
             }, py::arg("flag"), "Whether flag `flag` (0 to 9) is set.")
        .def("set_flag", [flag_index](UserRecord& u, long long k, bool on) {
                 const int bit = flag_index(k);
                 const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
                 u.record.flags[bit / 8] = static_cast<std::uint8_t>(on ? u.record.flags[bit / 8] | mask
                                                                        : u.record.flags[bit / 8] & ~mask);
             }, py::arg("flag"), py::arg("on") = true, "Sets flag `flag` (0 to 9), or clears it with on=False.")
        .def("__repr__", [](const UserRecord& u) {
            return py::str("UserRecord(number={}, name={!r}, level={})")
                .format(u.number, from_board(u.record.user_name, sizeof u.record.user_name), u.record.security_level.get());
        });

    py::class_<ChangeResult>(m, "ChangeResult", R"(What a change or an undo did, or with dry=True would do.)")
        .def_readonly("count", &ChangeResult::count, "The records of the user base.")
        .def_readonly("visited", &ChangeResult::visited, "The records gone through.")
        .def_readonly("changed", &ChangeResult::changed,
                      "The records written (restored, for an undo); with dry, those that would be.")
        .def_readonly("left_alone", &ChangeResult::left_alone,
                      "An undo's records a node changed since, left as they are and named in message.")
        .def_readonly("message", &ChangeResult::message, "What the engine said, line by line.")
        .def_readonly("changes", &ChangeResult::changes,
                      "A dry change's records: (number, User as it is, User as it would be written).");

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
that part as its `taken` attribute (b'' when nothing was taken).)")
        .def_property_readonly("has_data", has_data, "True when the queue holds unread bytes.")
        .def_property_readonly("node", [](const WhosOn& q) { return q.node; }, "The node number.");

    py::class_<PyBoard, BoardRef>(m, "Board", R"(Board(system_dir, read_only=False, create=False, timeout=None, *, node_dir=None)

A board's files, open for a with block:

    with kxboard.Board("/srv/bbs") as board:
        ...

system_dir is the board's system directory (the one holding SYSDAT1.DAT), a
host path or a DOS path ('C:\\BBS'; a path with a backslash or a drive letter
is taken as a DOS path). Entering the block runs the toolkit's start-up;
with read_only=True the start-up for a board this process may only read,
which opens what exists for reading and creates nothing. A directory without
SYSDAT1.DAT or MWORK\USERS.DAT raises BoardNotFoundError, and nothing is
created in it, unless create=True asks for a new board's files. timeout is
the longest, in seconds, that one call waits for other processes' locks
(None: a minute); past it, BoardBusyError. Ctrl-C during a wait raises
KeyboardInterrupt at once. node_dir is the node directory, for node files.
Leaving the block closes every file. A second Board entered while one is
open raises BoardError: the toolkit's files are one set per process.)")
        .def(py::init([](py::handle system_dir, bool read_only, bool create, py::handle timeout, py::handle node_dir) {
                 return std::make_shared<PyBoard>(system_dir, read_only, create, timeout, node_dir);
             }),
             py::arg("system_dir"), py::arg("read_only") = false, py::arg("create") = false,
             py::arg("timeout") = py::none(), py::kw_only(), py::arg("node_dir") = py::none())
        .def("__enter__", [](BoardRef board) {
            board->enter();
            return board;
        }, "Runs the start-up; the board.")
        .def("__exit__", [](PyBoard& board, py::args) { board.close(); },
             "Closes every file of the board; an exception from the block goes on.")
        .def("close", &PyBoard::close, "Closes every file of the board (as leaving the with block does).")
        .def_property_readonly("is_open", [](const PyBoard& b) { return b.open; }, "True inside the with block.")
        .def_property_readonly("read_only", [](const PyBoard& b) { return b.read_only; },
                               "True when opened with read_only=True.")
        .def_property_readonly("system_dir", [](const PyBoard& b) { return py::bytes(b.system_dir).attr("decode")("utf-8", "surrogateescape"); },
                               "The system directory as the DOS path the toolkit uses.")
        .def_property_readonly("name", [](PyBoard& b) {
            const std::string name = b.board().name();
            return from_board(name.data(), name.size());
        }, "The board's name from SYSDAT1.DAT (str).")
        .def_property_readonly("conferences", [](PyBoard& b) { return b.board().conferences(); },
                               "The number of conferences: the records of MWORK\\MCONF.DAT.")
        .def_property_readonly("timeout", [](const PyBoard& b) { return b.busy_timeout_ms / 1000.0; },
                               "The longest one call waits for other processes' locks, in seconds.")
        .def_property_readonly("users", [](BoardRef b) {
            b->check_open();
            return Users{b};
        }, "The user base: a Users sequence.")
        .def_property_readonly("nodes", [](PyBoard& b) {
            kxboard::Board& handle = b.board();
            Result<std::int32_t> nodes = on_handle([&] { return handle.nodes(); });
            return nodes.status() == status::not_found ? 0 : value_of(std::move(nodes));
        }, "The number of nodes with a who's-on queue: the records of MWORK\\WHOSON.DAT.")
        .def("whoson", [](BoardRef b, long long node) { return whoson_of(b, node); }, py::arg("node"),
             "Node `node`'s who's-on queue: a WhosOn.")
        .def("count_message", [](PyBoard& b, py::handle name, long long conference, py::handle sender) {
            count_one(b, name, conference, sender);
        }, py::arg("name"), py::arg("conference"), py::arg("sender") = py::none(),
             R"(Counts one message to user `name` in `conference` (1 to the board's conferences).

The user's message count in the conference rises by 1 under one lock on its
record, so that counts made at the same moment by nodes or other scripts are
never lost; with `sender`, the sender's message counter rises by 1 as well.
KeyError when the name index holds neither name; ValueError for a conference
the board does not have.)")
        .def("message_count", [](PyBoard& b, py::handle name, long long conference) {
            return count_of(b, name, conference);
        }, py::arg("name"), py::arg("conference"),
             "User `name`'s message count in `conference` (0 when never raised); KeyError for an unknown name.")
        .def("change", [](PyBoard& b, py::handle where, py::handle edit, bool dry) {
            return change_users(b, where, edit, dry);
        }, py::kw_only(), py::arg("where") = py::none(), py::arg("edit"), py::arg("dry") = false,
             R"(Changes every user `where` takes by `edit`, through the change engine.

where(user) gets each User and says whether to change it (every user when
where is None); edit(record) gets a UserRecord, a copy of the record, and
edits it (returning False declines). A record is changed when where holds
and the edit changes a byte of it. Both are asked of the record as its
block was read and again under the record's own lock just before it is
written, so they must give the same answer for the same bytes: a node's
change made in between is judged as it is then, never written over. Each
record's line is in KX_BOARD.UND on the disk before the record is
written, and the run is reported in KX_BOARD.LOG: board.undo() reverts it.
With dry=True nothing is written and the result's changes list each
record that would change. An exception from where or edit ends the taking
of records; the records changed before it stay changed (undo reverts them)
and the exception is raised. Returns a ChangeResult.)")
        .def("undo", [](PyBoard& b, py::handle run, bool dry) { return undo_board_run(b, run, dry); },
             py::arg("run") = py::none(), py::arg("dry") = false,
             R"(Undoes run `run` of KX_BOARD.UND (None: the last not yet undone), as
kx_board undo does: each record the run changed is put back where it is as
the run left it; a node's later change is kept, and a record a node
changed in what the run changed is left alone and named in the result's
message. With dry=True nothing is written. Returns a ChangeResult;
BoardNotFoundError when there is no such run.)");

    m.def("shown", shown_text, py::arg("text"),
          R"(The text as the command-line tools show a name: control characters (C0,
DEL and C1) as \xNN, so that a name from the board's files cannot act on a
terminal when printed.)");

    m.def("set_lock_wait_handlers", set_lock_wait_handlers, py::arg("started") = py::none(),
          py::arg("ended") = py::none(),
          R"(Sets the callables told of a lock wait: started(offset, length) once a wait
for a lock another process holds has lasted a quarter of a second, ended(offset,
length) when it ends, held or given up. None for none. They run in the waiting
thread; an exception from one is reported as unraisable and the wait goes on.
They may not call the board.)");

    // board.users passes for a Sequence: isinstance(board.users, collections.abc.Sequence).
    py::module_::import("collections.abc").attr("Sequence").attr("register")(m.attr("Users"));
}
