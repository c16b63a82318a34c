// The portable tests, or one of their peers when run as "--peer NAME ARGS".
#include <gtest/gtest.h>

#include <cstring>

#include "tests/portable/support.h"

int main(int argc, char** argv) {
    portable::set_self(argv[0]);
    if (argc >= 3 && std::strcmp(argv[1], "--peer") == 0)
        return portable::dispatch_peer(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
