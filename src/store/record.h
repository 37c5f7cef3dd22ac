// The one format of the records the editor keeps in its state folder (the
// recovery files it wrote, the directories where saves made hidden files):
// entries one after another, each ended by a NUL byte, so that an entry may
// hold any other byte. A record is read in one pass, in time linear in its
// size, however many entries it holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace store {

// The entries of a record's bytes, in order. A last entry without its end
// was cut short by a write that never ended: it is not whole, and left out.
std::vector<std::string_view> RecordEntries(std::string_view bytes);

// Ends entry and puts it after the others in bytes.
void AddRecordEntry(std::string& bytes, std::string_view entry);

}  // namespace store
