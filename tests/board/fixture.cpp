/*
 * Points the host directories at the test's board and closes the process-wide file instances
 * afterwards.
 */
#include "tests/board/fixture.h"

#include <cstring>

using namespace kxboard;

namespace board_test {

void HostFilesTest::SetUp() {
    BoardTest::SetUp();
    std::strcpy(SYSPATH, dos_dir().c_str());
    ASSERT_TRUE(set_nodepath((dir.dos() + "\\NODE1").c_str()));
}

void HostFilesTest::TearDown() {
// Both macros use only the instance argument, so one list closes both kinds before the base
// teardown.
#define KX_CLOSE_STARTED(type, instance, name, step) instance.close();
#define KX_CLOSE_OTHER(type, instance) instance.close();
    KXBOARD_HOST_FILES(KX_CLOSE_STARTED, KX_CLOSE_OTHER)
#undef KX_CLOSE_STARTED
#undef KX_CLOSE_OTHER
    BoardTest::TearDown();
}

}  // namespace board_test
