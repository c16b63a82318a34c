// A board directory in /tmp for the record-file tests, with the toolkit's
// globals set for it, the pause replaced by a counter, and datafile_error
// replaced by a recorder that returns.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/support.h"
#include "toolkit/hostfiles.h"
#include "toolkit/share.h"

namespace toolkit_test {

// Messages given to datafile_error while the fixture's recorder is in place.
extern std::vector<std::string> reported;
// Pauses asked for since the fixture started.
extern int pauses;
// Called on every pause, after counting it (may be empty).
extern void (*on_pause)(int pause_number);

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Host path of a file under the board directory ("MWORK/USERS.DAT").
    std::string host(const std::string& name) const { return dir.file(name); }
    // The board directory as a DOS path with a final backslash.
    std::string dos_dir() const { return dir.dos() + "\\"; }
    // The DOS path of a file under the board, as the toolkit reports it.
    std::string reported_path(const std::string& dos_name) const;

    test_support::TempDir dir;
};

// A forked peer that opens path itself (so its locks are its own) and holds
// a write lock on [offset, offset + length) until told to let go. classic
// picks F_SETLK (per-process, as lockf takes) over F_OFD_SETLK.
class LockHolder {
public:
    LockHolder(const std::string& path, long offset, long length, bool classic = false);
    void release();  // lets go and waits for the peer
    bool held() const { return held_; }

private:
    test_support::Peer peer_;
    bool held_ = false;
    bool released_ = false;
};

// Lets holder go at the next pause: a transfer that waits for it once then
// goes through.
void release_at_next_pause(LockHolder& holder);
// A forked peer that holds the file at dos_path open deny-write, as a node
// copying it would, until told to close it.
class DenyWriteHolder {
public:
    explicit DenyWriteHolder(const std::string& dos_path);
    bool held() const { return held_; }
    void release();  // returns once the peer has closed the file

private:
    test_support::Peer peer_;
    bool held_ = false;
    bool released_ = false;
};

// True when a fresh process can take a write lock on the region now.
bool region_free(const std::string& path, long offset, long length);

std::string user_record(const std::string& name, int level, char fill = 0);

}  // namespace toolkit_test
