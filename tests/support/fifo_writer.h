// Another program writing into a FIFO, for tests that the editor never reads a
// FIFO (nor waits on one) where it expects a file.
#pragma once

#include <atomic>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

// Keeps trying to open the FIFO at path and write bytes into it, once, until
// it has or until it is destroyed. A reader that goes away between the two
// only makes the write fail: SIGPIPE is blocked in the writing thread, so it
// never ends the test program.
class FifoWriter {
public:
    FifoWriter(std::string path, std::string bytes)
        : thread_([this, path = std::move(path), bytes = std::move(bytes)] {
              sigset_t pipeSignal;
              sigemptyset(&pipeSignal);
              sigaddset(&pipeSignal, SIGPIPE);
              ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
              while (!stop_) {
                  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0) {
                      (void)!::write(fd, bytes.data(), bytes.size());
                      ::close(fd);
                      return;
                  }
                  ::sched_yield();
              }
          }) {}
    ~FifoWriter() {
        stop_ = true;
        thread_.join();
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
