/*
 * Passes lines from the calling threads to one writer thread through a bounded queue. push adds a
 * line under the mutex; writeLines swaps the whole queue out and writes it unlocked, so a slow
 * output does not hold up push. finish closes the queue, then waits for writerDone.
 */
#include "tracewriter.h"

#include <iostream>

namespace quillonrun {

void TraceWriter::push(std::string line) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // The batch being written no longer counts here, so up to 8192 lines can be held.
        if (closed || queue.size() >= kMaxQueued) {
            ++dropped;
            return;
        }
        queue.push_back(std::move(line));
    }
    wake.notify_one();
}

bool TraceWriter::finish(std::chrono::milliseconds grace) {
    close();
    std::unique_lock<std::mutex> guard(lock);
    const bool done = drained.wait_for(guard, grace, [this] { return writerDone; });
    // After a timeout, 2 dropped, 3 queued and 10 in flight make 15 lost.
    const unsigned long long lost = dropped + (done ? 0 : queue.size() + inFlight);
    guard.unlock();
    if (done) writer.join();
    // A reader that quit on purpose (head) wants no count.
    if (lost > 0 && !failed.load())
        std::cerr << "quillon-run: " << lost << " trace line" << (lost == 1 ? "" : "s")
                  << " not written (standard output did not keep up)" << std::endl;
    return !done;
}

void TraceWriter::close() {
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
    }
    wake.notify_one();
}

void TraceWriter::writeLines() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return closed || !queue.empty(); });
        // Empty here means closed: lines queued before close() are still taken first.
        if (queue.empty()) break;
        std::deque<std::string> out;
        out.swap(queue);
        inFlight = out.size();
        guard.unlock();
        std::string text;
        for (const auto& line : out) (text += line) += '\n';
        const bool ok = !failed.load() && static_cast<bool>(std::cout.write(text.data(),
                                                                             static_cast<std::streamsize>(text.size()))
                                                                 .flush());
        guard.lock();
        inFlight = 0;
        if (!ok) {
            // Runs with the mutex held, so closedOutput must not call push or finish.
            if (!failed.exchange(true) && closedOutput) closedOutput();
            dropped += out.size();
        }
    }
    writerDone = true;
    drained.notify_all();
}

}  // namespace quillonrun
