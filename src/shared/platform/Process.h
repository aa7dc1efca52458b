// Identity of the running process and thread, and its memory.
#pragma once

#include <cstdint>
#include <string>

namespace pelmar {

std::uint32_t GetCurrentProcessId();
// The kernel's id of the calling thread (what ps and the journal show).
std::uint32_t GetCurrentThreadId();
// Full path of the running executable; empty if the system does not tell.
std::string GetModuleFileName();
// The part of a path after its last "/", or the whole path without one.
std::string ExtractFileName(const std::string& Path);
// Gives the heap's free memory back to the system (after a burst of short-lived allocations that
// would otherwise stay with the process).
void ReleaseFreeMemory();
// Raises the process's limit of open descriptors to Wanted, or to the most the system allows
// when that is lower; never lowers it. Answers the limit in force afterwards.
std::uint64_t RaiseOpenFileLimit(std::uint64_t Wanted);

}  // namespace pelmar
