// The SHA-256 of a file computed while the file is being written: a thread of its own reads the
// file's bytes back, behind the writer, as the writer reports them written. A download checked
// against a signed digest thus costs no second pass over the file once it is complete, and the
// hashing runs beside the transfer instead of after it. The thread runs at the lowest priority,
// in the time the transfer leaves a core idle, so that it never slows the transfer (or the
// window) down; what it has not read when the writer is done is read by Finish's caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"

class Sha256;

class TrailingSha256 {
 public:
  // Starts reading the file at `path`, which the caller has opened for writing, from its first
  // byte: bytes it already holds (kept from an earlier run) count once reported by Written.
  explicit TrailingSha256(const std::string& path);
  // Ends the reading thread, whatever it was doing.
  ~TrailingSha256();
  TrailingSha256(const TrailingSha256&) = delete;
  TrailingSha256& operator=(const TrailingSha256&) = delete;

  // The writer's reports: the file now holds its first `size` bytes for good (they were
  // appended and will not change until the file is emptied)...
  void Written(int64_t size);
  // ... or it is about to be emptied and written again from its start: called before the file
  // is cut, so that no byte read across the cut is taken.
  void Emptying();

  // Reads what is left of the bytes reported written and gives the SHA-256 of them all in
  // lower-case hex; nothing when the file could not be opened or read, or held fewer bytes than
  // reported. Call once, after the last report.
  std::optional<std::string> Finish();

 private:
  void Run();
  // One step behind the writer: takes up a new start of the file, or reads and hashes the next
  // bytes reported. False when there is nothing to do: every byte hashed, or the digest lost.
  bool Step(std::unique_lock<std::mutex>& lock);

  FileReader file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // The writer's side.
  int64_t written_ = 0;      // bytes reported
  uint64_t generation_ = 0;  // counts Emptying
  bool finishing_ = false;   // Finish: the thread leaves the rest to it
  bool abandoned_ = false;   // the destructor: the thread ends now
  // The reader's side: the thread's while it runs, then Finish's.
  int64_t wake_at_ = 0;           // the thread sleeps until written_ reaches this
  uint64_t generation_read_ = 0;  // the start of the file that digest_ is about
  int64_t hashed_ = 0;            // bytes in digest_
  bool failed_ = false;           // a read failed or came short: there is no digest
  std::unique_ptr<Sha256> digest_;
  std::vector<char> buffer_;
  std::thread thread_;
};
