// kx_board's commands and what they share: whole files read under one
// shared lock, and board text as it may be shown, in CSV and in JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kxboard/board/hostfiles.h>
#include <kxboard/board/name_index.h>

using namespace kxboard;

// Exit statuses.
inline constexpr int kAllWell = 0;
inline constexpr int kProblems = 1;
inline constexpr int kUsageError = 2;

// The options after COMMAND SYSTEM_DIR.
struct options {
    bool json = false;
    bool csv = false;
    bool dry_run = false;
    bool level_given = false;
    int level_low = 0, level_high = 0;
    std::int16_t node = 0;
    std::string text;
};

int check_board(const options& given);
int rebuild_index(const options& given);
// What every command does first: a roll-forward that a stopped
// rebuild-index left is written into USERS.IDX, and a line says so.
void finish_stopped_rebuild();
int list_users(const options& given);
int page_node(const options& given);
int take_from_node(const options& given);

// Failures the library reported through the handler, counted.
extern int g_failures;

// Every record of an open file, read in one transfer under one region lock
// on all of them (a shared lock on a file open for reading only). False
// after a failure, which is reported.
template <typename T>
bool read_whole(DATAFILE<T>& file, std::vector<T>& records);

// One block of memory for the parts of read_in_parts(), used for one file
// after another: its pages are touched once, by the first part read into
// it, and never zero-filled.
class part_buffer {
public:
    explicit part_buffer(std::size_t bytes) : bytes_(new unsigned char[bytes]), size_(bytes) {}
    void* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_;
};

// The records of an open file, read as read_whole() reads them, under one
// region lock on all of them, but as many records at a time as buffer
// holds: each part is handed to visit, in record order, with the number of
// its first record. A long file costs no more memory than the buffer.
// records gets how many the file held when it was locked. False after a
// failure, which is reported; the parts before it were handed on. visit
// runs under the lock, so it must not wait for another.
template <typename T>
bool read_in_parts(DATAFILE<T>& file, part_buffer& buffer, std::int32_t& records,
                   const std::function<void(std::int32_t first, const T* part, std::int32_t count)>& visit);

// The bytes of a fixed-length text field, up to its NUL.
std::string field_text(const char* field, std::size_t size);

// Board text (code page 437) as a screen may show it (toolkit/shown.h),
// quoted for a CSV field or a JSON string.
std::string shown(const std::string& text);
std::string csv_field(const std::string& text);
std::string json_string(const std::string& text);

// A line on standard output, and one on standard error after the
// program's name.
void say(const std::string& line);
void complain(const std::string& line);
