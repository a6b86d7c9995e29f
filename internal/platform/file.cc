// The calls of File, the same on every OS: composed of the twin's steps
// (os.h), those that change the disk asking the fault plan first.
#include "internal/platform/file.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/fault_injection.h"
#include "internal/platform/os.h"
#include "internal/platform/path.h"

namespace updater::platform {

std::expected<File, Error> File::OpenRead(const std::filesystem::path& path) {
  if (auto ok = os::CheckPath("open", path); !ok) return Fail(ok.error());
  auto handle = os::OpenRead(path);
  if (!handle) return Fail(handle.error());
  return File(std::move(*handle), path);
}

std::expected<File, Error> File::OpenRegular(const std::filesystem::path& path) {
  if (auto ok = os::CheckPath("open", path); !ok) return Fail(ok.error());
  auto handle = os::OpenNoFollow(path);
  if (!handle) return Fail(handle.error());
  auto regular = os::IsRegularFile(*handle, path);
  if (!regular) return Fail(regular.error());
  if (!*regular) return Fail("open " + PathText(path) + ": not a regular file");
  return File(std::move(*handle), path);
}

std::expected<File, Error> File::CreateExclusive(const std::filesystem::path& path, Mode mode) {
  if (auto ok = os::CheckPath("open", path); !ok) return Fail(ok.error());
  if (auto failed = fault::Failure(fault::Kind::kCreate, "open", path)) return Fail(*failed);
  auto handle = os::CreateExclusive(path, mode);
  if (!handle) return Fail(handle.error());
  fault::Record(fault::Step::kCreate, path);
  return File(std::move(*handle), path);
}

std::expected<File, Error> File::CreateTruncate(const std::filesystem::path& path, Mode mode) {
  if (auto ok = os::CheckPath("open", path); !ok) return Fail(ok.error());
  if (auto failed = fault::Failure(fault::Kind::kCreate, "open", path)) return Fail(*failed);
  auto handle = os::CreateTruncate(path, mode);
  if (!handle) return Fail(handle.error());
  fault::Record(fault::Step::kCreateTruncate, path);
  return File(std::move(*handle), path);
}

std::expected<File, Error> File::OpenOrCreate(const std::filesystem::path& path, Mode mode) {
  if (auto ok = os::CheckPath("open", path); !ok) return Fail(ok.error());
  if (auto failed = fault::Failure(fault::Kind::kCreate, "open", path)) return Fail(*failed);
  auto handle = os::OpenOrCreate(path, mode);
  if (!handle) return Fail(handle.error());
  fault::Record(fault::Step::kOpenOrCreate, path);
  return File(std::move(*handle), path);
}

std::expected<File, Error> File::OpenOrCreateSole(const std::filesystem::path& path, Mode mode) {
  if (auto ok = os::CheckPath("open", path); !ok) return Fail(ok.error());
  if (auto failed = fault::Failure(fault::Kind::kCreate, "open", path)) return Fail(*failed);
  auto handle = os::OpenOrCreateNoFollow(path, mode);
  if (!handle) return Fail(handle.error());
  fault::Record(fault::Step::kOpenOrCreate, path);
  auto regular = os::IsRegularFile(*handle, path);
  if (!regular) return Fail(regular.error());
  auto links = os::LinkCount(*handle, path);
  if (!links) return Fail(links.error());
  if (!*regular || *links != 1) return Fail("open " + PathText(path) + ": not a regular file with one name");
  return File(std::move(*handle), path);
}

std::expected<File, Error> File::OpenAppend(const std::filesystem::path& path, Mode mode) {
  if (auto ok = os::CheckPath("open", path); !ok) return Fail(ok.error());
  auto handle = os::OpenAppend(path, mode);
  if (!handle) return Fail(handle.error());
  return File(std::move(*handle), path);
}

Status File::Append(std::span<const std::byte> data) {
  while (!data.empty()) {
    auto written = os::WriteSome(handle_, path_, data);
    if (!written) return Fail(written.error());
    if (*written == 0) return Fail("write " + PathText(path_) + ": nothing written");
    data = data.subspan(*written);
  }
  return {};
}

std::expected<std::size_t, Error> File::Read(std::span<std::byte> data) { return os::Read(handle_, path_, data); }

std::expected<std::size_t, Error> File::ReadAt(std::int64_t offset, std::span<std::byte> data) {
  return os::ReadAt(handle_, path_, offset, data);
}

Status ReadExact(File& file, std::uint64_t offset, std::span<std::byte> out, const char* short_text) {
  while (!out.empty()) {
    auto read = file.ReadAt(static_cast<std::int64_t>(offset), out);
    if (!read) return Fail(read.error());
    if (*read == 0) return Fail(short_text);
    offset += *read;
    out = out.subspan(*read);
  }
  return {};
}

// One fault check per write call, as a short write or a full disk comes.
Status File::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    if (auto failed = fault::Failure(fault::Kind::kWrite, "write", path_)) return Fail(*failed);
    auto written = os::WriteSome(handle_, path_, data);
    if (!written) return Fail(written.error());
    fault::Record(fault::Step::kWrite, path_, {}, data.first(*written));
    data = data.subspan(*written);
  }
  return {};
}

// A cut changes what the file holds, as a write does.
Status File::Truncate(std::int64_t length) {
  if (auto failed = fault::Failure(fault::Kind::kWrite, "truncate", path_)) return Fail(*failed);
  if (auto cut = os::Truncate(handle_, path_, length); !cut) return cut;
  fault::Record(fault::Step::kTruncate, path_, {}, {}, length);
  return {};
}

Status File::Sync() {
  if (auto failed = fault::Failure(fault::Kind::kSync, "sync", path_)) return Fail(*failed);
  if (auto synced = os::Sync(handle_, path_); !synced) return synced;
  fault::Record(fault::Step::kSync, path_);
  return {};
}

Status File::SetMode(Mode mode) { return os::SetMode(handle_, path_, mode); }

void File::StartWriteback(std::int64_t offset, std::int64_t length) { os::StartWriteback(handle_, offset, length); }

Status File::TryLock() { return os::TryLock(handle_, path_); }

Status File::Close() { return os::Close(handle_, path_); }

namespace {

// Threads that flush beside the caller, and the most files waiting for them:
// enough flushes in flight to overlap the device's latency, few enough that
// the handles held stay a handful.
constexpr int kFlushThreads = 8;
constexpr std::size_t kMostWaiting = 64;

}  // namespace

// The threads wait on plain condition variables and a flag under the mutex,
// not on stop tokens: under mingw-w64 the stop-token wait of
// std::condition_variable_any hung now and then as the batch ended (one
// thread stuck taking its stop callback back, the others on the condition
// variable's inner mutex, the destructor joining them), and prepare with it.
struct BatchSync::Flushers {
  std::mutex mutex;
  std::condition_variable handed;    // a file waits, or the batch ends
  std::condition_variable taken;     // room in the queue
  std::condition_variable finished;  // nothing waits or is being flushed
  std::deque<File> waiting;
  int flushing = 0;
  bool ending = false;
  std::optional<Error> first;
  std::vector<std::thread> threads;

  void Flush() {
    std::unique_lock lock(mutex);
    for (;;) {
      handed.wait(lock, [&] { return ending || !waiting.empty(); });
      if (ending) return;
      File file = std::move(waiting.front());
      waiting.pop_front();
      ++flushing;
      const bool failed = first.has_value();  // the batch is lost: no point in flushing
      taken.notify_one();
      lock.unlock();
      Status synced = failed ? Status{} : file.Sync();
      Status closed = file.Close();
      lock.lock();
      if (!first && !synced) first = synced.error();
      if (!first && !closed) first = closed.error();
      --flushing;
      if (waiting.empty() && flushing == 0) finished.notify_all();
    }
  }
};

BatchSync::BatchSync(std::filesystem::path directory)
    : BatchSync(std::move(directory), os::CanSyncVolume() ? Method::kVolume : Method::kEachFile) {}

BatchSync::BatchSync(std::filesystem::path directory, Method method)
    : directory_(std::move(directory)), method_(method) {}

BatchSync::~BatchSync() {
  if (!flushers_) return;
  std::deque<File> abandoned;
  {
    const std::lock_guard hold(flushers_->mutex);
    abandoned.swap(flushers_->waiting);
    flushers_->ending = true;
  }
  flushers_->handed.notify_all();
  for (std::thread& thread : flushers_->threads) thread.join();  // a flush under way ends first
}

Status BatchSync::Written(File file) {
  if (method_ == Method::kVolume) return file.Close();
  if (!flushers_) {
    flushers_ = std::make_unique<Flushers>();
    // Without a thread the files are flushed here, as they would be one by one.
    try {
      for (int i = 0; i < kFlushThreads; ++i) {
        flushers_->threads.emplace_back([flushers = flushers_.get()] { flushers->Flush(); });
      }
    } catch (const std::system_error&) {
    }
  }
  Flushers& flushers = *flushers_;
  if (flushers.threads.empty()) {
    if (auto synced = file.Sync(); !synced) return synced;
    return file.Close();
  }
  std::unique_lock lock(flushers.mutex);
  flushers.taken.wait(lock, [&] { return flushers.waiting.size() < kMostWaiting; });
  if (flushers.first) return Fail(*flushers.first);
  flushers.waiting.push_back(std::move(file));
  flushers.handed.notify_one();
  return {};
}

Status BatchSync::Finish() {
  if (flushers_) {
    std::unique_lock lock(flushers_->mutex);
    flushers_->finished.wait(lock, [&] { return flushers_->waiting.empty() && flushers_->flushing == 0; });
    if (flushers_->first) return Fail(*flushers_->first);
  }
  if (method_ == Method::kEachFile) return {};
  if (auto ok = os::CheckPath("open", directory_); !ok) return ok;
  if (auto failed = fault::Failure(fault::Kind::kSync, "syncfs", directory_)) return Fail(*failed);
  if (auto synced = os::SyncVolume(directory_); !synced) return synced;
  fault::Record(fault::Step::kSyncVolume, directory_);
  return {};
}

std::expected<std::string, Error> ReadRegularFile(const std::filesystem::path& path, std::size_t limit) {
  auto file = File::OpenRegular(path);
  if (!file) return Fail(std::move(file.error()));
  std::string data;
  std::optional<Error> failure;
  // Reads straight into the string without zeroing the limit's worth first.
  data.resize_and_overwrite(limit + 1, [&](char* buffer, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
      auto read = file->Read(std::as_writable_bytes(std::span(buffer + filled, size - filled)));
      if (!read) {
        failure = std::move(read.error());
        break;
      }
      if (*read == 0) break;
      filled += *read;
    }
    return filled;
  });
  if (failure) return Fail(std::move(*failure));
  return data;
}

}  // namespace updater::platform
