/*
 * Splits bytes into the pieces before each NUL, and appends an entry followed by a NUL.
 */
#include "store/record.h"

namespace store {

std::vector<std::string_view> RecordEntries(std::string_view bytes) {
    std::vector<std::string_view> entries;
    // Bytes after the last NUL are never returned.
    for (auto end = bytes.find('\0'); end != std::string_view::npos; end = bytes.find('\0')) {
        entries.push_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 1);
    }
    return entries;
}

void AddRecordEntry(std::string& bytes, std::string_view entry) {
    bytes += entry;
    bytes.push_back('\0');
}

}  // namespace store
