// The running processes, as the meeting detector needs them: each process's id, its parent's id
// and the file name of its executable. Only the `exe` link and the parent id are read: never
// command lines, environments or anything else of another program.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace virel::platform {

struct ProcessRecord {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  // The base name of the executable (" (deleted)" stripped), as the kernel reports it (raw bytes,
  // not necessarily UTF-8); empty when the executable cannot be read (another user's process, a
  // kernel thread).
  std::string name;
};

// One snapshot of the process table under `proc_root` (normally "/proc"). Processes that end
// while it is taken are left out; an unreadable process folder fails the snapshot.
Result<std::vector<ProcessRecord>> snapshot_processes(const std::string& proc_root = "/proc");

// The records of the given processes and of their ancestors, at most `depth` processes per chain
// (the process itself counts), each process once. A process that has ended is left out and ends
// its chain. Reads a handful of /proc folders instead of all of them.
Result<std::vector<ProcessRecord>> process_chains(const std::vector<std::uint32_t>& pids, int depth,
                                                  const std::string& proc_root = "/proc");

// The executable's base name from the target of an `exe` link ("/usr/bin/zoom (deleted)" -> "zoom").
std::string executable_name_from_link(std::string_view target);

}  // namespace virel::platform
