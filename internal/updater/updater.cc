/*
 * Binds the updater's fields to the parts that do the work: the store answers for the installed
 * release, and the release service is built afresh on each call. When a log is set, every request
 * the service reports becomes one line in it.
 */
#include "internal/updater/updater.h"

#include <string>
#include <utility>

#include "internal/platform/system.h"

namespace updater {

namespace {

// "GET <url> bytes=<range>: 206, 1048576 bytes in 85 ms", or what failed. The
// query is left out: a signed URL's query can be a credential.
std::string RequestLine(const RequestSummary& request) {
  std::string line = "GET ";
  line.append(request.url.substr(0, request.url.find_first_of("?#")));
  if (request.range) {
    line += " bytes=" + std::to_string(request.range->first) + "-";
    // An open-ended range keeps its bare dash, as in "bytes=500-".
    if (request.range->last) line += std::to_string(*request.range->last);
  }
  line += ": ";
  // Status 0 stands for no response, so the number is left out.
  if (request.status != 0) line += std::to_string(request.status) + ", ";
  line += std::to_string(request.bytes) + " bytes in " + std::to_string(request.took.count()) + " ms";
  if (request.error != nullptr) line += ", failed: " + request.error->message();
  return line;
}

}  // namespace

ReleaseService Updater::Service() const {
  RequestObserver observer;
  // Captures the log pointer by value, not `this`: the observer may outlive this Updater, but not
  // the RunLog. Without a log it stays empty.
  if (Log != nullptr) observer = [log = Log](const RequestSummary& request) { log->Line(RequestLine(request)); };
  return ReleaseService{.Gateway = Gateway, .Client = Client, .Observer = std::move(observer)};
}

std::expected<Result, Error> Updater::Active() const { return Store().Active(); }

Status Updater::RegisterProcess(std::uint64_t current, std::int64_t parent) const {
  return Store().RegisterProcess(current, parent);
}

std::expected<std::filesystem::path, Error> DefaultRoot() {
  auto config = platform::UserConfigDirectory();
  if (!config) return Fail(std::move(config.error()));
  return *config / "QuellStorm" / "installations" / "beta";
}

}  // namespace updater
