// The SMI 0x90 handler behind the 272-byte firmware mailbox at the RAMB
// address:
//
//   +0   offset   u32  byte offset of the field in the variable's data
//   +4   size     u32  1, 2 or 4
//   +8   data     u32  get: the field's value on return; set: the value
//   +12  command  u32  0x80000006 get, 0x80000007 set
//   +16  guid     16   vendor GUID, binary layout
//   +32  name     240  UCS-2 name, zero-terminated
//
// Get writes only the data field back, and only when the field exists (a
// missing variable, a field past the end or a bad size leaves the data as
// the caller sent it). Set writes the low `size` bytes of data, growing the
// variable if the field lies past its end; a missing variable is not
// created. The record carries no status; a set the state directory cannot
// keep changes nothing and is reported on stderr.
#pragma once
#include <cstdint>

#include "sim/types.h"

namespace sim {

class PhysMemory;
class VariableStore;

namespace mailbox {
constexpr uint8_t kSmiCode = 0x90;
constexpr uint32_t kGetVariable = 0x80000006, kSetVariable = 0x80000007;
constexpr unsigned kRecordSize = 272;
constexpr unsigned kOffset = 0, kSize = 4, kData = 8, kCommand = 12, kGuid = 16, kName = 32, kNameBytes = 240;
}  // namespace mailbox

void serveMailbox(PhysMemory& memory, PhysAddr mailbox, VariableStore& variables);

}  // namespace sim
