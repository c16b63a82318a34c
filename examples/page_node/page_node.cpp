// page_node SYSTEM_DIR OWN_NODE TO_NODE TEXT: puts TEXT into the who's-on
// queue of node TO_NODE, then prints what waits in this node's own queue.
// A failure ends the program through the default handler, fatal_error.
// Without start-up: the system directory is all it needs, and sharing
// support is detected by the first lock.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kxboard/board/hostfiles.h>
#include <kxboard/board/whoson.h>

using namespace kxboard;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: page_node SYSTEM_DIR OWN_NODE TO_NODE TEXT\n");
        return 2;
    }
    const auto own = static_cast<std::int16_t>(std::atoi(argv[2]));
    const auto to = static_cast<std::int16_t>(std::atoi(argv[3]));
    if (!set_syspath(argv[1]) || own < 1 || to < 1) {
        std::fprintf(stderr, "page_node: bad system directory or node\n");
        return 2;
    }
    whoson.open_standard();
    const int stored = whoson_puts(whoson, to, argv[4]);
    std::printf("node %d: %d of %zu bytes queued\n", to, stored, std::strlen(argv[4]));
    // What waits for this node, a line at a time, each under one lock.
    std::printf("node %d reads: \"", own);
    char line[256];
    while (whoson_gets(whoson, own, line, sizeof line) > 0) std::fputs(line, stdout);
    std::printf("\"\n");
    whoson.close();
    return 0;
}
