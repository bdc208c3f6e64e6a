#include "network/trailing_sha256.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "network/release_signature.h"

namespace {

// Bytes read and hashed at a time; the thread sleeps until this many wait, which keeps its
// wake-ups few on a fast transfer.
constexpr int64_t kBatch = 256 * 1024;

// The nice value of the reading thread: the lowest priority, which any thread may take.
constexpr int kBackgroundNice = 19;

}  // namespace

TrailingSha256::TrailingSha256(const std::string& path)
    : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) return;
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
  if (fd_ >= 0) close(fd_);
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
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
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
  const ssize_t got = pread(fd_, buffer_.data(), want, hashed_);
  lock.lock();
  // Bytes read while the file was being emptied may be old or new ones: they are dropped.
  if (generation_ != generation_read_) return true;
  if (got != static_cast<ssize_t>(want)) {
    failed_ = true;  // a read error, or a file shorter than its writer reported
    return false;
  }
  lock.unlock();
  digest_->Add(buffer_.data(), want);
  lock.lock();
  hashed_ += static_cast<int64_t>(want);
  return true;
}
