#ifndef UPDATER_INTERNAL_STORE_RECORDS_H_
#define UPDATER_INTERNAL_STORE_RECORDS_H_

#include <array>
#include <cstdint>
#include <string>

#include "internal/releases/fields.h"

// The records the updater keeps on disk or hands to its caller. Each one's
// field table gives the JSON keys and order that Decode and Encode use.
// Every member has an initializer, so designated initializers may skip any.
namespace updater {

// active.json: the active release as signed envelope bytes, exactly as the
// release service sent them; every reader verifies them again before use.
struct record {
  releases::Bytes Signed{};
  releases::Bytes Previous{};  // Signed of the release active before; empty when none
  bool Pending = false;        // installed, not yet committed
  bool Attempted = false;      // a launch of it is under way

  static constexpr auto Fields() {
    using releases::Omit;
    return std::to_array<releases::Field<record>>({
        {"signed", &record::Signed},
        {"previous", &record::Previous, Omit::kWhenEmpty},
        {"pending", &record::Pending},
        {"attempted", &record::Attempted},
    });
  }

  friend bool operator==(const record&, const record&) = default;
};

// seen.json and failed.json: one release by its sequence and a hash.
struct seenRecord {
  std::uint64_t Sequence = 0;
  std::string Hash{};

  static constexpr auto Fields() {
    return std::to_array<releases::Field<seenRecord>>({
        {"sequence", &seenRecord::Sequence},
        {"hash", &seenRecord::Hash},
    });
  }

  friend bool operator==(const seenRecord&, const seenRecord&) = default;
};

// downloads/part.json: which archive the kept part of a download belongs to
// and how many of its bytes were on stable storage when this was written.
struct PartRecord {
  std::string SHA256{};   // the manifest's sha256 text; for ranges, the digest of their plan
  std::int64_t Size = 0;  // the manifest's size
  std::int64_t Length = 0;

  static constexpr auto Fields() {
    return std::to_array<releases::Field<PartRecord>>({
        {"sha256", &PartRecord::SHA256},
        {"size", &PartRecord::Size},
        {"length", &PartRecord::Length},
    });
  }

  friend bool operator==(const PartRecord&, const PartRecord&) = default;
};

// A release, or the outcome of an action, as reported to the caller.
struct Result {
  std::string State{};  // "ready", "current" or "error"
  std::string Directory{};
  std::uint64_t Sequence = 0;
  std::string Build{};
  std::string Entrypoint{};
  std::string Message{};

  static constexpr auto Fields() {
    using releases::Omit;
    return std::to_array<releases::Field<Result>>({
        {"state", &Result::State},
        {"directory", &Result::Directory, Omit::kWhenEmpty},
        {"sequence", &Result::Sequence},
        {"build", &Result::Build, Omit::kWhenEmpty},
        {"entrypoint", &Result::Entrypoint, Omit::kWhenEmpty},
        {"message", &Result::Message, Omit::kWhenEmpty},
    });
  }

  friend bool operator==(const Result&, const Result&) = default;
};

// One step of a prepare run, for the status file.
struct Progress {
  std::string State{};
  std::int64_t Downloaded = 0;
  std::int64_t Total = 0;

  static constexpr auto Fields() {
    return std::to_array<releases::Field<Progress>>({
        {"state", &Progress::State},
        {"downloaded", &Progress::Downloaded},
        {"total", &Progress::Total},
    });
  }

  friend bool operator==(const Progress&, const Progress&) = default;
};

// What the started game writes back once it has reached its menu.
struct LaunchReceipt {
  std::string Token{};
  bool Ready = false;
  std::int64_t PID = 0;  // used only when above 0

  static constexpr auto Fields() {
    return std::to_array<releases::Field<LaunchReceipt>>({
        {"token", &LaunchReceipt::Token},
        {"ready", &LaunchReceipt::Ready},
        {"pid", &LaunchReceipt::PID},
    });
  }
};

// The receipt file as the updater writes it before starting the game:
// `ready` (false) then `token`, in the order of their names.
struct InitialReceipt {
  bool Ready = false;
  std::string Token{};

  static constexpr auto Fields() {
    return std::to_array<releases::Field<InitialReceipt>>({
        {"ready", &InitialReceipt::Ready},
        {"token", &InitialReceipt::Token},
    });
  }

  friend bool operator==(const InitialReceipt&, const InitialReceipt&) = default;
};

}  // namespace updater

#endif  // UPDATER_INTERNAL_STORE_RECORDS_H_
