#pragma once
// The memory SQLite works in. A write's statements copy every page they touch into a journal of
// their own, in blocks of 1 KiB that are all given back when the statement ends; from glibc's
// allocator (7 blocks of a size kept per thread) that churn cost a fifth of the writer's time. Here
// each thread keeps the blocks SQLite gives back, by size, up to a bound, and hands them out again;
// and SQLite keeps no count of its memory, which would take a lock around every allocation.

namespace norv::sqlite {

// Installs the allocator and turns the count off, for the whole process: a program's choice, made
// before SQLite's first use. False, and nothing changed, when SQLite is already in use.
bool useThreadCachedMemory();

}  // namespace norv::sqlite
