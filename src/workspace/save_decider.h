// The questions a save may need answered, put by the workspace to whoever
// can answer them (the console).
#pragma once

#include <string>

#include "base/error.h"

class SaveDecider {
public:
    virtual ~SaveDecider() = default;
    // Before a buffer with unsaved changes is closed: yes saves it first.
    virtual Result<bool> ConfirmSave(const std::string& path) = 0;
    // Before a save over a file that another program has written or replaced
    // since the buffer was loaded or last saved: yes writes over it.
    virtual Result<bool> ConfirmOverwrite(const std::string& path) = 0;
};
