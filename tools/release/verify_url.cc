/*
 * Fetches from a live host what an updater would fetch, and stops at the first answer an updater
 * could not use. VerifyUrl runs one PlatformCheck per platform; its Run verifies the signed
 * envelope first, because the manifest inside gives the URL, size and hash that the later requests
 * are judged by. The entry index is read next, since it decides which range of the archive to ask
 * for and whether there is a patch file or chunk list to look at. Bodies arrive through two
 * readers: Answer keeps a bounded one in memory, Hashing digests the archive without keeping it.
 * Passed checks go to the print callback as they happen, while a refusal is returned as the error.
 */
#include "tools/release/verify_url.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/releases/patch_file.h"
#include "internal/releases/chunks.h"
#include "internal/releases/entry_index.h"
#include "internal/releases/envelope.h"
#include "internal/releases/manifest.h"
#include "internal/releases/sha256.h"
#include "internal/releases/messages.h"
#include "internal/releases/url.h"
#include "internal/service/client.h"
#include "internal/service/service.h"
#include "tools/release/files.h"
#include "tools/release/progress.h"
#include "tools/release/tree.h"
#include "tools/release/trust.h"

namespace updater::tool {
namespace {

namespace fs = std::filesystem;
using Stage = RequestError::Stage;

// What players do, where they see no message.
constexpr const char* kWholeArchive = "every update downloads the whole archive";

// One answer of the host, its body kept up to `limit` bytes.
class Answer final : public ResponseReader {
 public:
  // The limit is often the exact size that signed data gives, so a longer answer fails while it
  // arrives, and callers need to look only for a shorter one.
  explicit Answer(std::size_t limit) : limit_(limit) {}

  Status Begin(const Response& response) override {
    // Stored before the status is judged: callers read response() after Get has failed, to tell a
    // 404 or a 416 from other errors.
    response_ = response;
    // Only a wanted status has a body worth reading.
    if (response.status != 200 && response.status != 206) return Fail("status " + std::to_string(response.status));
    return {};
  }
  Status Read(std::span<const std::byte> data) override {
    // Tested before the append, so the body never grows past the limit, and one of exactly
    // `limit_` bytes passes. With a limit of 1, as for the archive's last byte, a second byte is
    // refused. The flag lets Run report an oversized envelope apart from other failed requests.
    if (body_.size() + data.size() > limit_) {
      too_large_ = true;
      return Fail("answer too large");
    }
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }

  const Response& response() const { return response_; }
  const std::string& body() const { return body_; }
  bool too_large() const { return too_large_; }

 private:
  std::size_t limit_;
  Response response_;
  std::string body_;
  bool too_large_ = false;
};

// The whole archive, hashed as it arrives, as the download takes it.
class Hashing final : public ResponseReader {
 public:
  Hashing(const std::string& url, std::int64_t size) : progress_("fetching " + url), size_(size) {}

  Status Begin(const Response& response) override {
    response_ = response;
    // Stricter than Answer: the digest is of the whole archive, so a 206 with a part of it is
    // refused here.
    if (response.status != 200) return Fail("status " + std::to_string(response.status));
    return {};
  }
  // Does not stop at `size_`, which serves only the progress display. Surplus bytes are counted
  // and hashed too, and Whole judges the count afterwards.
  Status Read(std::span<const std::byte> data) override {
    hash_.Update(data);
    bytes_ += static_cast<std::int64_t>(data.size());
    progress_.Update(bytes_, size_);
    return {};
  }
  const Response& response() const { return response_; }
  std::int64_t bytes() const { return bytes_; }
  std::string digest() { return hash_.HexDigest(); }

 private:
  Progress progress_;
  std::int64_t size_;
  Response response_;
  releases::Sha256 hash_;
  std::int64_t bytes_ = 0;
};

// The checks of one platform, each printed as it passes.
class PlatformCheck {
 public:
  // The context, options and print callback are kept by reference, so they must outlive this
  // object; the platform is its own copy. The service gets the gateway because Run later asks it
  // whether the archive's URL is allowed.
  PlatformCheck(const Context& ctx, const UrlCheckOptions& options, std::string platform,
                const std::function<void(const std::string&)>& print)
      : ctx_(ctx), options_(options), platform_(std::move(platform)), print_(print) {
    service_.Gateway = options.gateway;
    service_.Client = updater::Client{.ca_bundle = options.ca_bundle};
  }

  // False when the host serves no envelope for this platform (a 404) and
  // none was asked for by name.
  std::expected<bool, Error> Run() {
    const std::string url = options_.gateway + std::string(kManifestPath) + platform_;
    Answer envelope(releases::kMaxEnvelopeSize);
    // An oversized body also comes back as a failed Get, so that flag is looked at first. A 404 is
    // quiet only when no platform was named: a host that serves one platform passes in a run over
    // both, but fails when the other is asked for by name.
    if (auto got = Get(url, envelope); !got) {
      if (envelope.too_large()) return Refuse("envelope", url + " is larger than 65536 bytes", kResponseTooLarge);
      if (envelope.response().status == 404 && !options_.platform) return false;
      return Refuse("envelope", url + ": " + got.error().message(), kServiceUnavailable);
    }
    // Answer lets a 206 through as well, so a successful Get does not yet mean a whole envelope.
    if (envelope.response().status != 200) {
      return Refuse("envelope", url + ": status " + std::to_string(envelope.response().status), kServiceUnavailable);
    }
    Passed("envelope", std::to_string(envelope.body().size()) + " bytes from " + url);

    auto manifest = releases::Verify(envelope.body(), options_.keys);
    if (!manifest) {
      const std::string& message = manifest.error().message();
      // These two messages say that the envelope itself did not verify, which ExplainSignature can
      // detail from its bytes and the keys. Other errors concern the manifest and are passed on as
      // they are.
      if (message == releases::kSignatureFailed || message == releases::kInvalidEnvelope) {
        return Refuse("signature", ExplainSignature(envelope.body(), options_.keys), message);
      }
      return Refuse("manifest", message, message);
    }
    Passed("signature", "");
    // A signature holds wherever the envelope is put: one signed for another platform but served
    // at this platform's path gets this far, and only this comparison stops it.
    if (manifest->Platform != platform_) {
      return Refuse("manifest", "the envelope names platform " + manifest->Platform, releases::kOtherPlatform);
    }
    Passed("manifest", "sequence " + std::to_string(manifest->Sequence) + ", build " + manifest->Build + ", " +
                           std::to_string(manifest->Size) + " bytes");
    // Placed after Verify because SameAsTree needs the served sequence to tell an old envelope
    // from a different one.
    if (options_.tree) {
      if (auto same = SameAsTree(envelope.body(), *manifest); !same) return Fail(same.error());
    }

    const auto archive_url = releases::ParseUrl(manifest->URL);  // Verify has parsed it
    // Comes before the first request built on the manifest's URL, so a URL the service does not
    // allow is reported without contacting it.
    if (!service_.allowed(*archive_url)) {
      return Refuse("origin",
                    manifest->URL + " is not on the origin of the gateway " + options_.gateway +
                        ": serve the archives at the gateway's origin",
                    releases::kOriginNotAllowed);
    }
    Passed("origin", manifest->URL);

    // Two levels of result: an error ends the check, while an empty optional means that the host
    // has no index. In that case Archive asks for the last byte instead of the directory, and
    // ChunkList is skipped.
    auto index = Index(*manifest);
    if (!index) return Fail(index.error());
    if (auto archive = Archive(*manifest, *index); !archive) return Fail(archive.error());
    if (*index) {
      if (auto chunks = ChunkList(*manifest, **index); !chunks) return Fail(chunks.error());
    }
    // The only step that compares the archive's SHA-256. Without it, the archive's content is
    // compared just for its central directory, and only if there is an index.
    if (options_.full) {
      if (auto whole = Whole(*manifest); !whole) return Fail(whole.error());
    }
    return true;
  }

 private:
  // Success means that the reader accepted the answer, not that its status is the one wanted:
  // Answer takes both 200 and 206, so callers test the status themselves.
  std::expected<void, Error> Get(const std::string& url, ResponseReader& reader,
                                 std::optional<ByteRange> range = std::nullopt) const {
    auto got = service_.client().Get(ctx_, url, reader, range);
    if (!got) return Fail(std::move(got.error().error));
    return {};
  }

  // Gives "windows-amd64: signature: ok" for an empty detail, and adds the detail in parentheses
  // otherwise.
  void Passed(std::string_view check, const std::string& detail) const {
    print_(platform_ + ": " + std::string(check) + ": ok" + (detail.empty() ? "" : " (" + detail + ")"));
  }
  void Warn(std::string_view check, const std::string& detail) const {
    print_(platform_ + ": " + std::string(check) + ": warning: " + detail);
  }
  std::unexpected<Error> Refuse(std::string_view check, const std::string& what, std::string_view players) const {
    return Fail(platform_ + ": " + std::string(check) + ": " + what + "; players would see \"" + std::string(players) +
                "\"");
  }
  // For failures that players notice only by what the updater does. `players` is not quoted but
  // continues the sentence after "players ", so it has to start with a verb or with "who".
  std::unexpected<Error> RefuseSilent(std::string_view check, const std::string& what, std::string_view players) const {
    return Fail(platform_ + ": " + std::string(check) + ": " + what + "; players " + std::string(players));
  }

  // The host must serve the envelope the tree holds, byte for byte.
  Status SameAsTree(const std::string& served, const releases::Manifest& manifest) const {
    auto local = ReadFile(EnvelopePath(*options_.tree, platform_), releases::kMaxEnvelopeSize);
    if (!local && local.error().not_found()) return {};  // the tree publishes nothing new for this platform
    if (!local) return RefuseSilent("envelope", local.error().message(), "are not checked against the tree");
    if (*local == served) {
      Passed("envelope", "the tree's");
      return {};
    }
    auto published = releases::Verify(*local, options_.keys);
    // A tree envelope that does not verify counts as sequence 0, which no served sequence is
    // below, so it ends in the second refusal. Host 41 against tree 42 is stale; 42 against 42
    // with other bytes, or 43 against 42, is another envelope.
    const std::uint64_t sequence = published ? published->Sequence : 0;
    if (manifest.Sequence < sequence) {
      return RefuseSilent("envelope",
                          "stale: the host serves sequence " + std::to_string(manifest.Sequence) + ", the tree " +
                              std::to_string(sequence) + " (an upload not finished, or a cache in front of the host)",
                          "are not offered sequence " + std::to_string(sequence));
    }
    return Refuse("envelope",
                  "the host serves another envelope than the tree's for sequence " + std::to_string(manifest.Sequence),
                  releases::kStaleRelease);
  }

  // The signed entry index beside the archive, when there is one.
  std::expected<std::optional<releases::EntryIndex>, Error> Index(const releases::Manifest& manifest) const {
    const std::string url = manifest.URL + std::string(releases::kEntryIndexSuffix);
    Answer answer(releases::kMaxEntryIndexSize);
    auto got = Get(url, answer);
    // A missing index is the one absence that only warns, since updates still work without it.
    // Other failures to fetch it end the check.
    if (!got && answer.response().status == 404) {
      Warn("entry index", "none at " + url + ": " + kWholeArchive);
      return std::nullopt;
    }
    if (!got || answer.response().status != 200) {
      const std::string why = got ? "status " + std::to_string(answer.response().status) : got.error().message();
      return RefuseSilent("entry index", url + ": " + why,
                          std::string("fall back to the whole archive: ") + kWholeArchive);
    }
    auto index = releases::VerifyEntryIndex(answer.body(), options_.keys);
    if (!index) {
      return RefuseSilent("entry index", url + ": " + index.error().message(),
                          std::string("fall back to the whole archive: ") + kWholeArchive);
    }
    // The signature shows who made the index, not which archive it belongs to. An index left from
    // another release would verify, so its hash and size are matched with the manifest.
    if (index->ArchiveSHA256 != manifest.SHA256 || index->ArchiveSize != manifest.Size) {
      return RefuseSilent("entry index", url + " describes another archive",
                          std::string("fall back to the whole archive: ") + kWholeArchive);
    }
    if (index->patched()) {
      if (auto patch = Patch(manifest, *index); !patch) return Fail(patch.error());
    }
    // Archive and ChunkList read the directory and chunk data straight from the index, so a paged
    // one is handed on only after its pages are put back.
    if (!index->paged()) return std::move(*index);
    return Unpaged(manifest, *index);
  }

  // The patch from the release before, fetched whole as players fetch it.
  Status Patch(const releases::Manifest& manifest, const releases::EntryIndex& index) const {
    const std::string url = manifest.URL + std::string(releases::kPatchFileSuffix);
    const std::string fallback = "who have the release before fetch the changed parts instead";
    Answer answer(static_cast<std::size_t>(index.PatchSize));
    auto got = Get(url, answer);
    if (!got || answer.response().status != 200) {
      const std::string why = got ? "status " + std::to_string(answer.response().status) : got.error().message();
      return RefuseSilent("patch file", url + ": " + why, fallback);
    }
    // Answer has already refused a longer body, so the size test finds a short one. The hash ties
    // the file to the signed index, and the table must parse too; the parser is given at most the
    // first kMaxPatchTable bytes, or the whole file when it is shorter.
    if (answer.body().size() != index.PatchSize || releases::Sha256Hex(answer.body()) != index.PatchSHA256 ||
        !releases::ParsePatchTable(std::string_view(answer.body()).substr(0, releases::kMaxPatchTable),
                                   index.PatchSize)) {
      return RefuseSilent("patch file", url + ": not the file the entry index names", fallback);
    }
    Passed("patch file", "from the release before, " + std::to_string(index.PatchSize) + " bytes");
    return {};
  }

  // A paged index with its entry pages, fetched whole, put back in it.
  std::expected<std::optional<releases::EntryIndex>, Error> Unpaged(const releases::Manifest& manifest,
                                                                    const releases::EntryIndex& index) const {
    const std::string url = manifest.URL + std::string(releases::kEntryPagesSuffix);
    const std::string fallback = std::string("fall back to the whole archive: ") + kWholeArchive;
    // The limit is where the page table ends: an offset of 9000 and a table of 120 bytes allow
    // 9120. A shorter body is not tested here but left to Unpage.
    Answer answer(static_cast<std::size_t>(index.PageTableOffset + index.page_table_size()));
    auto got = Get(url, answer);
    if (!got || answer.response().status != 200) {
      const std::string why = got ? "status " + std::to_string(answer.response().status) : got.error().message();
      return RefuseSilent("entry pages", url + ": " + why, fallback);
    }
    auto flat = releases::Unpage(index, answer.body());
    if (!flat) return RefuseSilent("entry pages", url + ": " + flat.error().message(), fallback);
    return std::move(*flat);
  }

  // A closed range of the archive, as players with an installed release ask
  // for changed entries: with an index its central directory, which must be
  // the index's bytes; otherwise the last byte. Its Content-Range also gives
  // the archive's size.
  Status Archive(const releases::Manifest& manifest, const std::optional<releases::EntryIndex>& index) const {
    // Both ends are inclusive. A directory of 200 bytes at offset 1000 is asked for as 1000-1199
    // with a limit of 200; without an index, an archive of 5000 bytes is asked for as 4999-4999
    // with a limit of 1.
    const std::int64_t first = index ? index->DirectoryOffset : manifest.Size - 1;
    const std::int64_t last =
        index ? index->DirectoryOffset + static_cast<std::int64_t>(index->Directory.data.size()) - 1 : first;
    const std::string asked = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    Answer answer(static_cast<std::size_t>(last - first + 1));
    auto got = Get(manifest.URL, answer, ByteRange{first, last});
    const Response& response = answer.response();
    // The statuses are read before `got`, because the reader turns a 404 or 416 into a plain
    // failure, and a 200 with the whole archive usually overruns the limit. Testing `got` first
    // would hide the real cause.
    if (response.status == 404) return Refuse("archive", manifest.URL + ": status 404", releases::kDownloadUnavailable);
    if (response.status == 200) {
      return RefuseSilent("archive", "the host ignores Range (200 to " + asked + ")",
                          "restart every cut download from its first byte, and " + std::string(kWholeArchive));
    }
    if (response.status == 416) {
      return Refuse("archive",
                    "416 to " + asked + ": the archive is shorter than the manifest's " +
                        std::to_string(manifest.Size) + " bytes",
                    releases::kDownloadMismatch);
    }
    // A failed 206 passes on to the Content-Range test, which can explain an overlong body better
    // than "answer too large" does. If the header is right, `got` is tested again below.
    if (!got && response.status != 206)
      return Refuse("archive", manifest.URL + ": " + got.error().message(), releases::kDownloadUnavailable);
    const std::string expected =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(manifest.Size);
    if (response.content_range != expected) {
      // "bytes F-L/T": the host's archive is T bytes long.
      const std::size_t slash = response.content_range.rfind('/');
      std::int64_t total = -1;
      if (slash != std::string::npos) {
        const std::string_view digits = std::string_view(response.content_range).substr(slash + 1);
        const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), total);
        if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) total = -1;
      }
      if (total >= 0 && total != manifest.Size) {
        return Refuse("archive",
                      "the host's archive is " + std::to_string(total) + " bytes, the manifest says " +
                          std::to_string(manifest.Size),
                      total > manifest.Size ? releases::kDeclaredTooLarge : releases::kDownloadMismatch);
      }
      return RefuseSilent("archive", "206 to " + asked + " with Content-Range \"" + response.content_range + "\"",
                          std::string("refuse the answer: ") + kWholeArchive);
    }
    if (!got) return Refuse("archive", manifest.URL + ": " + got.error().message(), releases::kDownloadUnavailable);
    // Also catches a body shorter than the directory. Without an index, the value of the single
    // byte is not compared with anything.
    if (index && answer.body() != index->Directory.data) {
      return RefuseSilent("entry index", "the archive's central directory is not the one the index holds",
                          std::string("fall back to the whole archive: ") + kWholeArchive);
    }
    Passed("archive", "206 with " + expected);
    // Printed here and not in Index, because the index is confirmed only once its directory equals
    // the archive's own bytes.
    if (index) Passed("entry index", std::to_string(index->Entries) + " entries, matching the archive");
    return {};
  }

  // The chunk list whose pages the index names, asked for as players ask
  // for pages: a closed range, here the last page, which must be the page
  // the index names (so the whole list is there).
  Status ChunkList(const releases::Manifest& manifest, const releases::EntryIndex& index) const {
    const std::string url = manifest.URL + std::string(releases::kChunkListSuffix);
    const std::string fallback = std::string("fall back to the whole archive: ") + kWholeArchive;
    auto refs = releases::ParsePageRefs(index.Chunks.data, index.Entries);
    if (!refs) return RefuseSilent("entry index", refs.error().message(), fallback);
    // No pages means nothing to request, so the check passes without printing a line.
    if (refs->empty()) return {};
    const releases::PageRef& last = refs->back();
    const std::int64_t first = static_cast<std::int64_t>(last.offset);
    Answer answer(last.length);
    auto got = Get(url, answer, ByteRange{first, first + last.length - 1});
    if (!got || answer.response().status != 206 || answer.body().size() != last.length) {
      const std::string asked = "bytes=" + std::to_string(first) + "-" + std::to_string(first + last.length - 1);
      std::string why = got ? "status " + std::to_string(answer.response().status) : got.error().message();
      // With a 206 the length must be what was wrong, and too short, as Answer fails a longer
      // body. The byte count then says more than the status.
      if (got && answer.response().status == 206) {
        why = std::to_string(answer.body().size()) + " bytes of the " + std::to_string(last.length) + " asked for";
      }
      return RefuseSilent("chunk list", url + ": " + why + " (" + asked + ")", fallback);
    }
    auto page = releases::ParsePage(answer.body());
    // The summary is computed again from the parsed chunks and compared with the one in the index.
    // Earlier pages are not fetched, so their contents stay unchecked.
    if (!page || releases::PageSummary(page->chunks) != last.summary) {
      return RefuseSilent("chunk list", url + ": its last page is not the one the entry index names", fallback);
    }
    Passed("chunk list", std::to_string(refs->size()) + " pages, the last matching the entry index");
    return {};
  }

  // The whole archive: its length and SHA-256.
  Status Whole(const releases::Manifest& manifest) const {
    Hashing whole(manifest.URL, manifest.Size);
    auto got = Get(manifest.URL, whole);
    if (whole.response().status != 200) {
      return Refuse("sha-256", manifest.URL + ": status " + std::to_string(whole.response().status),
                    releases::kDownloadUnavailable);
    }
    if (!got) return Refuse("sha-256", manifest.URL + ": " + got.error().message(), releases::kDownloadUnavailable);
    // Either the declared length or the bytes received can show a surplus. It is separated from
    // the next test because players get a different message for it.
    if (whole.response().content_length > manifest.Size || whole.bytes() > manifest.Size) {
      return Refuse("sha-256", "more than the manifest's " + std::to_string(manifest.Size) + " bytes",
                    releases::kDeclaredTooLarge);
    }
    // The digest is taken only when the count is right, after the last byte has been hashed.
    if (whole.bytes() != manifest.Size || whole.digest() != manifest.SHA256) {
      return Refuse("sha-256", "the archive's bytes are not the ones the manifest signs", releases::kDownloadMismatch);
    }
    Passed("sha-256", manifest.SHA256);
    return {};
  }

  const Context& ctx_;
  const UrlCheckOptions& options_;
  std::string platform_;
  const std::function<void(const std::string&)>& print_;
  ReleaseService service_;
};

}  // namespace

Status VerifyUrl(const Context& ctx, const UrlCheckOptions& options,
                 const std::function<void(const std::string&)>& print) {
  const auto gateway = releases::ParseUrl(options.gateway);
  // Settled before any request is made, so a gateway with another scheme or no host is never
  // contacted.
  if (!gateway || gateway->scheme != "https" || gateway->host.empty()) {
    return Fail(options.gateway + ": not an https gateway URL; players would see \"" + kUnapprovedOrigin + "\"");
  }
  std::vector<std::string> platforms;
  if (options.platform) {
    platforms.push_back(*options.platform);
  } else {
    platforms = {releases::kWindowsPlatform, releases::kMacPlatform};
  }
  int served = 0;
  for (const std::string& platform : platforms) {
    // The first platform that fails ends the run, so the ones after it are not checked.
    auto checked = PlatformCheck(ctx, options, platform, print).Run();
    if (!checked) return Fail(checked.error());
    served += *checked ? 1 : 0;
  }
  // Reached with 0 only when no platform was named and each one tried gave a 404; for a named
  // platform, Run has already returned that as an error.
  if (served == 0) {
    return Fail(options.gateway + ": serves no release (404 for " + options.gateway + std::string(kManifestPath) +
                "<platform>); players would see \"" + kServiceUnavailable + "\"");
  }
  return {};
}

}  // namespace updater::tool
