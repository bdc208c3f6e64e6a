#include "network/trailing_sha256.h"

#include <algorithm>

#include "network/release_signature.h"
#include "platform/process.h"

namespace {

// Bytes read and hashed at a time; the thread sleeps until this many wait, which keeps its
// wake-ups few on a fast transfer.
constexpr int64_t kBatch = 256 * 1024;

}  // namespace

TrailingSha256::TrailingSha256(const std::string& path)
    : file_(path) {
  if (!file_.IsOpen()) return;
  digest_ = std::make_unique<Sha256>();
  buffer_.resize(kBatch);
  thread_ = std::thread(&TrailingSha256::Run, this);
}

TrailingSha256::~TrailingSha256() {
  if (thread_.joinable()) {
    {
      const std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
}

void TrailingSha256::Written(int64_t size) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    written_ = size;
    wake = written_ >= wake_at_;
  }
  if (wake) changed_.notify_one();
}

void TrailingSha256::Emptying() {
  {
    const std::lock_guard lock(mutex_);
    ++generation_;
    written_ = 0;
  }
  changed_.notify_one();
}

std::optional<std::string> TrailingSha256::Finish() {
  if (!thread_.joinable()) return std::nullopt;
  {
    const std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_one();
  thread_.join();
  // The thread stopped after its last whole step; the rest is read here, at the caller's
  // priority.
  std::unique_lock lock(mutex_);
  while (Step(lock)) {
  }
  if (failed_) return std::nullopt;
  std::string hex = digest_->FinishHex();
  if (hex.empty()) return std::nullopt;
  return hex;
}

void TrailingSha256::Run() {
  // A failure leaves the thread at the priority it had, which costs only speed.
  LowerCurrentThreadPriority();
  std::unique_lock lock(mutex_);
  while (!abandoned_ && !finishing_) {
    if (Step(lock)) continue;
    wake_at_ = hashed_ + kBatch;
    changed_.wait(lock, [&] {
      return abandoned_ || finishing_ || generation_ != generation_read_ ||
             (!failed_ && written_ >= wake_at_);
    });
  }
}

bool TrailingSha256::Step(std::unique_lock<std::mutex>& lock) {
  if (generation_ != generation_read_) {
    generation_read_ = generation_;
    hashed_ = 0;
    failed_ = false;
    digest_ = std::make_unique<Sha256>();
    return true;
  }
  if (failed_ || written_ == hashed_) return false;
  const size_t want = static_cast<size_t>(std::min<int64_t>(written_ - hashed_, kBatch));
  lock.unlock();
  const int64_t got = file_.ReadAt(buffer_.data(), want, hashed_);
  lock.lock();
  // Bytes read while the file was being emptied may be old or new ones: they are dropped.
  if (generation_ != generation_read_) return true;
  if (got != static_cast<int64_t>(want)) {
    failed_ = true;  // a read error, or a file shorter than its writer reported
    return false;
  }
  lock.unlock();
  digest_->Add(buffer_.data(), want);
  lock.lock();
  hashed_ += static_cast<int64_t>(want);
  return true;
}
