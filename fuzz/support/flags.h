// libFuzzer flags a target sets for itself, before libFuzzer reads them
// (LLVMFuzzerInitialize may change the arguments); flags given on the
// command line come later and win.
#pragma once

namespace fuzz {

// Puts `flag` right after the program name.
void defaultFlag(int* argc, char*** argv, const char* flag);

}  // namespace fuzz
