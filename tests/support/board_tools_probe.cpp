// The board-tool functions of KALO from a program of their own, natively
// and under Wine (the same source), for tests that need other processes:
//
//   board_tools_probe identity          prints the board's identity
//   board_tools_probe begin HOLDER MS   asks for the session, waiting up to MS
//   board_tools_probe hold HOLDER       takes the session, says "granted" and
//                                       keeps it until its input ends, then gives it back
//
// Prints one line per answer ("granted", "busy: TEXT", "unreachable",
// "identity HEX"); the exit status is the function's answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/kalo/board_tools.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "identity") == 0) {
        char id[VBOARD_IDENTITY_DIGITS + 1];
        const int rc = VboardBoardIdentity(id, sizeof id);
        if (rc == 0) std::printf("identity %s\n", id);
        else std::printf("unreachable %d\n", rc);
        return rc;
    }
    if (argc >= 4 && std::strcmp(argv[1], "begin") == 0) {
        char busy[128];
        const int rc = VboardSessionBegin(argv[2], uint32_t(std::strtoul(argv[3], nullptr, 10)), busy, sizeof busy);
        if (rc == 0) std::printf("granted\n");
        else if (rc == 1) std::printf("busy: %s\n", busy);
        else std::printf("unreachable\n");
        return rc;
    }
    if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) {
        char busy[128];
        const int rc = VboardSessionBegin(argv[2], 0, busy, sizeof busy);
        std::printf(rc == 0 ? "granted\n" : rc == 1 ? "busy: %s\n" : "unreachable\n", busy);
        std::fflush(stdout);
        if (rc != 0) return rc;
        while (std::getchar() != EOF) {
        }
        return VboardSessionEnd();
    }
    std::fprintf(stderr, "usage: board_tools_probe identity | begin HOLDER MS | hold HOLDER\n");
    return 64;
}
