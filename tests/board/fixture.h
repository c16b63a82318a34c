// The record-file fixture's board directory as the host's: SYSPATH set to
// it and NODEPATH to its NODE1, and every host file instance closed after
// each test.
#pragma once

#include "tests/toolkit/fixture.h"
#include <kxboard/board/hostfiles.h>

namespace board_test {

class HostFilesTest : public toolkit_test::BoardTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace board_test
