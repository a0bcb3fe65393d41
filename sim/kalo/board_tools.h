// Board-tool functions of our KALO library (KALO.dll and libkalo), beside
// the ten driver functions: for the front ends (torvik, fenwick, vboard),
// never for the deliverables, which import only the driver's functions.
// stdcall on Windows like the other exports, with undecorated names. Each
// reaches (or starts) the process's board as any driver call does.
#pragma once
#include "interfaces/kalo.h"

#ifdef __cplusplus
extern "C" {
#endif

// Digits in a board identity; the buffer takes them and a NUL.
#define VBOARD_IDENTITY_DIGITS 32

// The identity of the board this process drives: 32 lowercase hex digits
// and a NUL. It survives restarts and renames of the state directory and is
// the same from Wine and natively; a copied state directory is a new board
// and has a new one. 0 on success; 1 when the board cannot be reached, 2
// when size is below VBOARD_IDENTITY_DIGITS + 1 (the buffer is then empty).
KALO_IMPORT int KALO_STDCALL VboardBoardIdentity(char* buffer, uint32_t size);

// Asks for the board's exclusive session, described by holder (for example
// "torvik load (pid 4242)"). 0: granted (also when this process holds it
// already); 1: still held by another after waiting up to waitMs, busy then
// holds the holder's description and the time it began ("fenwick update
// (pid 4242) since 12:01:07", truncated to busySize with a NUL); 2: the
// board cannot be reached. The board releases the session when its
// holder's connection closes (the process ends or dies).
KALO_IMPORT int KALO_STDCALL VboardSessionBegin(const char* holder, uint32_t waitMs, char* busy, uint32_t busySize);

// Gives the session back: 0 (also when this process did not hold it), or 2
// when the board cannot be reached.
KALO_IMPORT int KALO_STDCALL VboardSessionEnd(void);

// For a host that saw its board stop answering (the board was stopped, or
// stopped and started again): drops this process's connection and reaches
// the board of the same state directory anew, starting none. 0: a board
// answers there; it may be a new power-on, with registers at their reset
// values, so the host loads its plug-in anew before it trusts any reading
// (a plug-in's caches belong to the power-on it was loaded on). 1: no
// board answers there now (a later call tries again). Without this call a
// process never reaches a board other than the power-on it first drove.
KALO_IMPORT int KALO_STDCALL VboardBoardAnew(void);

// Runs a board-tool command (vboard's command line after the program name,
// count words) in the board process, on the live board, in its state
// directory: "." names the board's own directory ({"reboot", "."}). The
// command's exit status (0..255), with its standard output then its
// standard error in output (cut to outputSize with a NUL); -1 when the
// board cannot be reached or has no tool to run it (output says why).
KALO_IMPORT int KALO_STDCALL VboardBoardTool(const char* const* words, uint32_t count, char* output,
                                             uint32_t outputSize);

#ifdef __cplusplus
}
#endif
