#include "fuzz/support/flags.h"

#include <vector>

namespace fuzz {

void defaultFlag(int* argc, char*** argv, const char* flag) {
    static std::vector<char*> args;  // the arguments for the rest of the run
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, const_cast<char*>(flag));
    args.push_back(nullptr);
    *argc = int(args.size()) - 1;
    *argv = args.data();
}

}  // namespace fuzz
