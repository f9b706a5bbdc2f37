// quillon-run's --trace output: lines made on the program workers, written
// to standard output by a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quillonrun {

// Trace lines are made on the worker threads and written by a thread of
// their own, so that neither a worker nor the main thread, which alone
// watches --duration and the signals, ever waits for standard output. A
// reader that stalls (a pager, a frozen remote session, a terminal after
// Ctrl+S) costs lines, never memory or the run's end: the queue is bounded
// and what does not fit is counted.
class TraceWriter {
public:
    // A few seconds of the fastest programs.
    static constexpr std::size_t kMaxQueued = 4096;

    // `outputClosed` is called, on the writer's thread, when standard
    // output fails for the first time.
    explicit TraceWriter(std::function<void()> outputClosed)
        : closedOutput(std::move(outputClosed)), writer([this] { writeLines(); }) {}
    ~TraceWriter() {
        if (writer.joinable()) {
            close();
            writer.join();
        }
    }
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    void push(std::string line);
    // True once standard output cannot be written (a closed pipe).
    bool outputClosed() const { return failed.load(); }

    // The run is over: waits up to `grace` for the lines still queued to be
    // written. False when standard output took them in time; true when it
    // did not, and the writer is left blocked (the caller must then leave
    // with std::_Exit, which does not wait for it). Says on standard error
    // how many lines were lost, unless standard output was closed.
    bool finish(std::chrono::milliseconds grace);

private:
    void close();

    void writeLines();

    std::mutex lock;
    std::condition_variable wake, drained;
    std::deque<std::string> queue;
    std::size_t inFlight = 0;  // taken from the queue, being written
    unsigned long long dropped = 0;
    bool closed = false;
    bool writerDone = false;
    std::atomic<bool> failed{false};
    std::function<void()> closedOutput;
    std::thread writer;
};

}  // namespace quillonrun
