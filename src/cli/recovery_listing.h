// What `lined --recovery` prints: where the text is that editors could not
// keep in its files, for a person who wants to know without starting one.
#pragma once

#include <string>
#include <vector>

#include "workspace/state_folder.h"

// One line each, without line ends: first what editors gone left in the
// state folder is made recovery files, as a start makes them
// (RecoverLeftovers); then every recovery file the record holds that is
// still there, oldest first, "恢复文件: {} (原文件: {}, 写于 {})" (the file
// it belongs to and the local time it was written, "YYYY-MM-DD HH:MM:SS";
// without the file when it is not known), and the words of each notice of
// what could not be recovered not said yet; then each journal a running
// editor holds, "未保存的修改: {} (正在运行的编辑器, 进程 {}, 写于 {})". A
// state folder that is not the user's alone, or a record that cannot be
// read, is a line "[journal warning] {}". Nothing is marked named.
std::vector<std::string> RecoveryListing(const StateFolder& folder);
