/*
 * Hands messages from the receiving thread to one worker through a queue bounded in count and
 * bytes. take() appends under the lock or refuses, work() swaps the whole queue out and runs the
 * handler with the lock released, and stop() sets the flag, wakes the worker and joins it once the
 * queue is drained. A start() after stop() does nothing.
 */
#include "intake.h"

#include "textsafety.h"

namespace quillon::service {

Intake::Intake(Handler h, Log& l, RefusalLog& r, std::size_t messages, std::size_t b)
    : handler(std::move(h)), log(l), refusals(r), maxMessages(messages), maxBytes(b)
{
}

Intake::~Intake()
{
    stop();
}

void Intake::start()
{
    std::lock_guard<std::mutex> guard(lock);
    if (started || stopping) return;
    started = true;
    worker = std::thread([this] { work(); });
}

bool Intake::take(const std::string& topic, std::string_view payload, bool retained)
{
    std::size_t waiting = 0;
    bool ending = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        const std::size_t size = topic.size() + payload.size();
        if (!stopping && queue.size() < maxMessages && bytes + size <= maxBytes) {
            const bool wasEmpty = queue.empty();
            queue.push_back({topic, std::string(payload), retained});
            bytes += size;
            ++taken;
            guard.unlock();
            // The worker waits only on an empty queue, so later messages need no wake-up.
            if (wasEmpty) wake.notify_one();
            return true;
        }
        ++refused;
        waiting = queue.size();
        ending = stopping;
    }
    // Logged after the lock is released, so a slow sink does not hold up the worker.
    refusals.warning("MQTT", "mqtt: refused " + quotedText(topic) + ": " +
                                 (ending ? std::string("the service is stopping")
                                         : "commands come faster than they are carried out (" +
                                               std::to_string(waiting) + " waiting)"));
    return false;
}

void Intake::work()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) return;  // stopping, and all handled
        // All that waits in one go: one lock a batch, not one a message.
        std::deque<Message> batch;
        batch.swap(queue);
        // The limits cover the queue alone; the batch being handled no longer counts.
        bytes = 0;
        guard.unlock();
        for (const Message& m : batch)
            log.survive("mqtt: message handler", [&] { handler(m.topic, m.payload, m.retained); });
        guard.lock();
    }
}

void Intake::stop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) return;
        stopping = true;
    }
    wake.notify_all();
    // Without start() there is no thread to join.
    if (worker.joinable()) worker.join();
}

IntakeCounts Intake::counts() const
{
    std::lock_guard<std::mutex> guard(lock);
    return {taken, refused, queue.size()};
}

}  // namespace quillon::service
