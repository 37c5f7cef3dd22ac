#include "base/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

Error OsError(std::string_view operation, std::string_view path, int errnum) noexcept {
    Error error{{}, errnum == ENOENT ? ErrorKind::NotFound : ErrorKind::Plain, errnum};
    const bool ranOut = RanOutOfMemory([&] {
        std::string reason = std::strerror(errnum);
        // glibc capitalises its reasons; inside a sentence they read better in lower case.
        if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
            !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z'))
            reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
        error.message = fmt::format("{} {}: {}", operation, path, reason);
    });
    if (ranOut) {
        // The words of OutOfMemoryError fit in the string itself: nothing to allocate.
        error = OutOfMemoryError();
        error.code = errnum;
    }
    return error;
}

Error EndOfInputError() {
    return Error{"EOF", ErrorKind::EndOfInput};
}

Error OutOfMemoryError() {
    return Error{"内存不足", ErrorKind::OutOfMemory};
}

Error InterruptedError() {
    return Error{"已中断", ErrorKind::Interrupted};
}

Error CancelledError() {
    return Error{"已取消", ErrorKind::Cancelled};
}

Error TerminatedError() {
    return Error{"terminated", ErrorKind::Terminated};
}
