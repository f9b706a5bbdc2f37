// quillon-doctor: one line per check of what stands between this user and
// the relay boards, with the command that fixes each problem.
// CLI11 2.1's inlined string handling trips GCC 12's -Wnull-dereference
// analysis (a false positive inside libstdc++); nothing of ours is hidden.
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <CLI/CLI.hpp>

#include <iostream>

#include "cliparse.h"
#include "doctor.h"

int main(int argc, char** argv) {
    CLI::App app{"Checks why this user may not be able to use relay boards, and says how to fix it:\n"
                 "device access (groups, the udev rule and its order), brltty and ModemManager,\n"
                 "devices held by another program, containers and virtual machines without USB,\n"
                 "and quillond's config and broker."};
    bool json = false;
    std::string root = "/";
    std::string quillondConfig;
    app.add_flag("--json", json, "Print the findings as JSON");
    app.add_option("--quillond-config", quillondConfig,
                   "quillond's config file to check (default: /etc/quillon/quillond.yaml, when it exists)")
        ->type_name("FILE");
    // For tests: read a fake machine (sysfs, /dev, /proc, udev rules) below DIR.
    app.add_option("--root", root, "")->group("");
    app.set_version_flag("--version", std::string("quillon-doctor ") + QUILLON_VERSION);
    app.footer("Each line: ok, warning or problem, what it is about, and for problems the command that fixes it.\n"
               "Exit codes: 0 no problem found; 1 a problem was found; 2 wrong options.");
    if (const auto code = quillon::cli::parse(app, argc, argv, 2)) return *code;
    auto host = quillon::doctor::systemHost(root);
    host.quillondConfig = quillondConfig;
    const auto findings = quillon::doctor::runChecks(host);
    std::cout << (json ? quillon::doctor::formatJson(findings) : quillon::doctor::formatText(findings));
    return quillon::doctor::exitCode(findings);
}
