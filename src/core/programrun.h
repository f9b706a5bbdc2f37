// What the loading and the running halves of the Interpreter share.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interpreter.h"
#include "relayrules.h"
#include "stopper.h"

// One run's shared state: a stopper per worker, which also wakes its pauses,
// and the count of its workers still running. The stoppers are all made
// before the first worker starts and never move, so stopping needs no lock.
struct Interpreter::Run {
    struct Worker {
        std::string id;  // the board program's identifier
        quillon::Stopper stopper;
    };
    std::vector<std::unique_ptr<Worker>> workers;
    std::mutex lock;
    std::condition_variable ended;
    int live = 0;
    InstructionObserver observer;
    std::function<void()> endObserver;

    void requestStop() {
        for (auto& w : workers) w->stopper.requestStop();
    }

    void workerEnded() {
        {
            std::lock_guard<std::mutex> guard(lock);
            --live;
        }
        ended.notify_all();
    }
};

// A worker's hold on its board's rules: when each relay went on, so that
// its pauses end at a limit and the writes go break before make.
struct Interpreter::RuleKeeper {
    const quillon::RelayRules& rules;
    quillon::OnSince onSince;
    RuleObserver observer;
};
