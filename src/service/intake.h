// What the broker delivers, taken off the MQTT network thread at once and
// handled in order on a thread of its own. The network thread only reads
// and queues, so it keeps up with any rate the broker can send at: the
// broker never has to drop a command for quillond being slow to read it
// (it does, silently, once its queue for a slow subscriber is full). When
// commands come faster than they are handled for long enough to fill the
// queue, each one more is refused: counted, logged within a budget, and
// shown in /metrics. None is lost without a word.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log.h"

namespace quillon::service {

struct IntakeCounts {
    std::uint64_t taken = 0;    // queued, handled or about to be
    std::uint64_t refused = 0;  // the queue was full (or the service stopping)
    std::size_t waiting = 0;    // in the queue now
};

class Intake {
public:
    using Handler = std::function<void(const std::string& topic, std::string_view payload, bool retained)>;
    // Up to `maxMessages` or `maxBytes` waiting, whichever is reached first.
    Intake(Handler handler, Log& log, RefusalLog& refusals, std::size_t maxMessages = 100000,
           std::size_t maxBytes = 64u << 20);
    ~Intake();  // stop()
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    void start();
    // From the network thread: queued (true), or refused when the queue is
    // full (false).
    bool take(const std::string& topic, std::string_view payload, bool retained);
    // Handles what is queued, then ends the thread; later messages are refused.
    void stop();
    IntakeCounts counts() const;

private:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained = false;
    };
    void work();

    Handler handler;
    Log& log;
    RefusalLog& refusals;
    const std::size_t maxMessages;
    const std::size_t maxBytes;
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Message> queue;
    std::size_t bytes = 0;
    bool stopping = false;
    bool started = false;
    std::uint64_t taken = 0;
    std::uint64_t refused = 0;
    std::thread worker;
};

}  // namespace quillon::service
