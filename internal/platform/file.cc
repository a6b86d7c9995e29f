// The calls of File that change the disk, the same on every OS: each asks the
// fault plan before the twin's step (os.h).
#include "internal/platform/file.h"

#include <optional>
#include <utility>

#include "internal/platform/fault_injection.h"
#include "internal/platform/os.h"

namespace updater::platform {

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

Status BatchSync::Finish() {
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
