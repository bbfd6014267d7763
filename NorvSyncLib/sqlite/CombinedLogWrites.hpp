#pragma once
// A file system for SQLite that hands a transaction's log frames to the kernel in one write.
// SQLite writes each frame of the write-ahead log with two calls (its header, then its page), so
// a commit of ten pages cost twenty system calls before its sync. Through this file system the
// frames written one after another collect in memory and go out together, before anything can
// read them: before the log is synced, read, measured, truncated or closed, and before its index
// announces a commit to readers (the barrier in the shared index). Only the log is held back; the
// database file is written as SQLite writes it.
//
// Meant for a connection whose commits are synced (synchronous = FULL): each commit's frames are
// then on disk when it returns, as without it. Held frames that cannot be written fail the
// write transaction they belong to (every later write and sync of it is refused). Only a commit
// that is not synced writes its frames as it announces them, where a failure cannot be reported
// to it; the log then refuses every later write, so that no commit after it can be acknowledged
// over a hole in the log.

namespace norv::sqlite {

// Registers the file system on first use (not as the default) and returns its name, to open a
// connection with.
const char* combinedLogWritesVfs();

}  // namespace norv::sqlite
