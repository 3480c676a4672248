// Console output of the benchmark programs with reporters of their own.
#pragma once

#include <unistd.h>

#include <benchmark/benchmark.h>

namespace benchconsole {

// A reporter's output options: tabular counters, colour only on a terminal,
// so that pipes and log files get plain text.
inline benchmark::ConsoleReporter::OutputOptions options() {
    int opts = benchmark::ConsoleReporter::OO_Tabular;
    if (::isatty(STDOUT_FILENO)) {
        opts |= benchmark::ConsoleReporter::OO_Color;
    }
    return static_cast<benchmark::ConsoleReporter::OutputOptions>(opts);
}

} // namespace benchconsole
