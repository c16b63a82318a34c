// Record files of the toolkit alone over files of the fixture's board
// directory, under the host's names for them: the toolkit's tests use them
// where a program uses the board's instances, whose own tests are under
// tests/board. BoardTest closes them after each test.
#pragma once

#include <string>

#include <kxboard/records/counters.h>
#include <kxboard/records/other.h>
#include <kxboard/records/users.h>
#include <kxboard/toolkit/datafile.h>

namespace toolkit_test {

// The board directory of the running test as a DOS path with a final
// backslash (BoardTest::dos_dir()).
const std::string& board_dir();

// open_standard() opens the file of its name under the board directory.
template <typename Record>
class BoardFile : public kxboard::DATAFILE<Record> {
public:
    explicit constexpr BoardFile(const char* name) : name_(name) {}
    void open_standard() { this->open_in(board_dir().c_str(), name_); }

private:
    const char* name_;
};

using UsersFile = BoardFile<kxboard::USERSDATA>;
extern UsersFile users;                                  // MWORK\USERS.DAT
extern BoardFile<kxboard::USERSSUPMESSAGES> usersspm;  // MWORK\USERS.SPM
extern BoardFile<kxboard::USERSSUPFILES> usersspf;     // MWORK\USERS.SPF

}  // namespace toolkit_test
