// Where the front ends keep what belongs to one board: torvik's load journal,
// undo file and history of changes, fenwick's recovery file.
//
// They live in the board's own state directory, under its identity (the
// text VboardBoardIdentity gives, the same from Wine and natively, kept by
// the board across restarts and renames, new for a copied directory):
//
//   <state directory>/records/<identity>/
//
// The state directory is the one place that every program reaching the board
// shares: torvik natively and torvik.exe under Wine, fenwick of either width,
// whatever name (a symbolic link, a relative path) they reach it by. A copy of
// the directory is another board and finds none of the original's records.
// A board without a directory (VBOARD_IN_PROCESS=1 with no VBOARD_STATE:
// tests) keeps them under the user's state directory instead:
// <user state>/vboard/records/<identity>/.
#pragma once
#include <optional>
#include <string>

namespace board_records {

struct Place {
    std::string identity;  // 32 lowercase hex digits
    std::string dir;       // the records directory (made by Make())
};

// The records of the board this process's driver library talks to, whose
// state directory is `stateDir` (empty: a board without one). Nothing, with
// `error`, when the board cannot be reached or tell its identity.
std::optional<Place> ForBoard(const std::string& stateDir, std::string& error);
// For a known identity (tests, and a board whose identity was read before).
Place At(const std::string& stateDir, const std::string& identity);

// The state directory of this process's board as the driver library finds
// it: VBOARD_STATE, else the user's default board (sim/kalo/board_location.h);
// empty for the in-memory board (VBOARD_IN_PROCESS=1 without VBOARD_STATE).
std::string StateDirOfThisProcess();

// Makes the directory; false with `error`.
bool Make(const Place& place, std::string& error);
// `name` inside the records directory.
std::string File(const Place& place, const std::string& name);

}  // namespace board_records
