// What the loading and the running halves of the Interpreter share.
#pragma once

#include <condition_variable>
#include <mutex>

#include "interpreter.h"
#include "stopper.h"

// One run's shared state: its stopper, which also wakes pauses, and the count
// of its workers still running.
struct Interpreter::Run {
    quillon::Stopper stopper;
    std::mutex lock;
    std::condition_variable ended;
    int live = 0;
    InstructionObserver observer;

    void workerEnded() {
        {
            std::lock_guard<std::mutex> guard(lock);
            --live;
        }
        ended.notify_all();
    }
};
