// Writes vslGetProcessorCount() of this process to the file named by the
// first argument; the processor-count test runs it under a restricted
// processor set.
#include <fstream>

#include "common/base/vsl_sync.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    std::ofstream(argv[1]) << vslGetProcessorCount() << "\n";
    return 0;
}
