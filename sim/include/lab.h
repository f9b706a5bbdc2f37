// sim::Lab: a bench of simulated boards in one place. It starts the serial
// boards, publishes each under a readable name in a directory (a board on
// an in-process line needs no link: its "sim:" name is the readable one), can write the
// simulated HID modules' state file there, and takes all of it down again.
// `quillon --simulate` and quillon-sim are both built on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hidsim.h"
#include "simboard.h"

namespace quillon::sim {

class Lab {
public:
    Lab() = default;
    // Ends the boards, removes their links and, when the lab made its
    // directory, the directory with everything in it.
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // A fresh directory of the lab's own under the system's temporary
    // directory (removed with the lab). False with `error` set on failure.
    bool makeDirectory(std::string& error);
    // Or an existing directory (quillon-sim's per-user one), left in place.
    void useDirectory(const std::string& dir);
    // Makes `dir` for useDirectory when it does not exist yet: private (mode
    // 0700), since its links are offered as boards; missing parents as
    // mkdir -p makes them. A directory that exists is used as it is. ""
    // when `dir` is a directory now, else why not.
    static std::string prepareDirectory(const std::string& dir);
    const std::string& directory() const { return dir; }

    // Starts a board and publishes its device link in the directory. Null
    // with `error` set when the link cannot be made; throws as SimBoard does
    // when the board cannot start.
    SimBoard* addBoard(const BoardConfig& config, std::string& error);
    // Writes the HID modules' state file into the directory; its path, or
    // empty when it cannot be written.
    std::string addHidModules(const std::vector<HidModule>& modules);

    // Unplugs board k (if it is not already) and plugs a freshly powered
    // board of the same config in, on a new pseudo-terminal behind a link of
    // the same name, as an adapter pulled and put back. Null with `error`
    // when the link cannot be made.
    SimBoard* replug(std::size_t k, std::string& error);
    // The name board k was published under (kept after an unplug).
    const std::string& name(std::size_t k) const { return names.at(k); }

    // The published links (an in-process board's "sim:" name), in the
    // order the boards were added.
    std::vector<std::string> links() const;
    const std::vector<std::unique_ptr<SimBoard>>& boards() const { return started; }
    // The link of the k-th board (an unplugged board's may be removed
    // early; an in-process board has none).
    DeviceLink& link(std::size_t k) { return published.at(k); }

private:
    std::string dir;
    bool ownsDir = false;
    std::vector<std::unique_ptr<SimBoard>> started;
    std::vector<DeviceLink> published;
    std::vector<std::string> names;
};

}  // namespace quillon::sim
