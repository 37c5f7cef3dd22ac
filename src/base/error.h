// Failures as values: one message, plus a kind for the few cases callers must tell apart.
#pragma once

#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <utility>

enum class ErrorKind {
    Plain,
    NotFound,
    EndOfInput,
    // Memory ran out; the operation changed nothing.
    OutOfMemory,
    // Ctrl-C during a command at a terminal: the command stopped where it could
    // stop safely, having changed nothing. Shown as "已中断", not as an error.
    Interrupted,
    // Ctrl-C (or a "no") at a question: the command that asked it fails, "已取消".
    Cancelled,
    // The editor has been told to end (hang-up, kill), or its terminal is gone:
    // keep the unsaved text in recovery files and end.
    Terminated,
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Plain;
    // The system's errno, for a failed system call (OsError); 0 for any other.
    int code = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that yields nothing but success or an error.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> Fail(Error error) {
    return std::unexpected(std::move(error));
}

// An operating-system failure in readable words: what failed, on which path, and
// the system's reason, e.g. "open /tmp/x/a.txt: no such file or directory".
// ENOENT gives ErrorKind::NotFound so that callers can recognise a missing file,
// and the errno is kept as the error's code. Memory that runs out for the words
// makes it an ErrorKind::OutOfMemory ("内存不足"), with the code: an error is
// made where nothing may throw.
Error OsError(std::string_view operation, std::string_view path, int errnum) noexcept;

// The same as a failed result, the one way a failed system call is returned:
//   return FailOs("open", path, errno);
inline std::unexpected<Error> FailOs(std::string_view operation, std::string_view path, int errnum) noexcept {
    return std::unexpected(OsError(operation, path, errnum));
}

// The error that ReadLine and the save question report when standard input ends.
Error EndOfInputError();

// "内存不足": an operation that ran out of memory, having changed nothing.
Error OutOfMemoryError();

// Runs step where running out of memory must go no further than step: a
// change already made, one leftover of many, the editor's last words. True
// when it ran out, which cost what step had still to do and nothing more.
// Everywhere else memory that runs out reaches the frame of the command or
// of the start.
template <class Step>
bool RanOutOfMemory(Step&& step) {
    try {
        step();
        return false;
    } catch (const std::bad_alloc&) {
        return true;
    }
}

// "已中断": a command that Ctrl-C stopped.
Error InterruptedError();
// "已取消": a question answered with Ctrl-C, or an overwrite declined.
Error CancelledError();
// A read cut short because the editor must end.
Error TerminatedError();

// Passing a failure up, said once. Both work in any function whose result is a
// Result or a Status, whatever the type of the result they look at:
//
//   TRY(ws_.Edit(args[0]));                          // a failure is returned as it is
//   TRY_ASSIGN(auto pos, parseLineCol(args[0]));     // pos is the value; a failure is returned
#define TRY(expr)                                                    \
    do {                                                             \
        if (auto tryResult_ = (expr); !tryResult_)                   \
            return std::unexpected(std::move(tryResult_).error());   \
    } while (false)

#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_WITH_(TRY_CONCAT_(tryResult_, __LINE__), decl, expr)
#define TRY_CONCAT_(a, b) TRY_CONCAT_INNER_(a, b)
#define TRY_CONCAT_INNER_(a, b) a##b
#define TRY_ASSIGN_WITH_(result, decl, expr)                         \
    auto result = (expr);                                            \
    if (!result)                                                     \
        return std::unexpected(std::move(result).error());           \
    decl = std::move(*result)
